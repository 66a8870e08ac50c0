// The speed over time of one walk, kept in its record as `profile`, in the page's stored form:
// a flat list [dt, v, dt, v, ...] of walking seconds since the previous sample and tenths of km/h.
// Fed by the recorder frame by frame; the page's speed-profile.js reads and writes the same form.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ambla::walks {

class SpeedProfile {
public:
    static constexpr std::int64_t kMaxGapS = 30;
    static constexpr std::size_t kMaxPoints = 200;

    // One running frame: `t` walking seconds since the start, `kmh` the belt speed. A sample is
    // taken when the speed changes and at least every 30 s; past 200 samples the list is thinned.
    void record(double t, double kmh);

    // The stored form, closed by a sample at the end time `t` (walking seconds).
    std::vector<std::int64_t> finish(double t) const;

private:
    struct Point {
        std::int64_t t = 0;
        std::int64_t v = 0;
    };
    std::vector<Point> points_;
    std::optional<Point> pending_;  // the last frame of a steady stretch, pinned before a change
    std::int64_t gap_ = kMaxGapS;
};

// Math.round of the page: halves upward.
std::int64_t roundHalfUp(double value);

}  // namespace ambla::walks

// Status frames become walks, by the page's rules: a walk opens on the first running frame and
// closes on a stopped frame; pauses stay inside it; a lost link waits up to 10 minutes for the
// same treadmill to run again; counters the treadmill restarted from zero are added. Pure logic
// with the time passed in; driven by the walk keeper on its own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pad/status.hpp"
#include "walks/record.hpp"
#include "walks/speed_profile.hpp"

namespace ambla::walks {

// A walk shorter than both is a stray tap, not a walk (the page's rule).
inline constexpr double kKeepMinSeconds = 20;
inline constexpr double kKeepMinMetres = 20;
// A walk whose link went away continues when its treadmill comes back within this time.
inline constexpr std::int64_t kResumeLimitMs = 10 * 60 * 1000;

struct EndedWalk {
    WalkRecord record;
    bool kept = false;  // false when too short to keep
};

class Recorder {
public:
    // One trusted status, in arrival order, from the treadmill named `source` (its address).
    // Returns the walk this status ended, if any.
    std::optional<EndedWalk> onStatus(const pad::Status& status, std::int64_t nowMs, std::string_view source);

    // The link went away: the walk waits instead of ending.
    void onLinkLost(std::int64_t nowMs);

    // Ends a waiting walk whose wait is over at `nowMs`, or any waiting walk with `force`.
    std::optional<EndedWalk> expire(std::int64_t nowMs, bool force = false);

    // Ends the walk in progress (shutdown), on its last running frame.
    std::optional<EndedWalk> end(std::int64_t nowMs);

    // The walk in progress, or none.
    std::optional<LiveWalk> live() const;
    // The walk in progress as the record it would end as at `nowMs` (the store's checkpoint).
    std::optional<WalkRecord> checkpoint(std::int64_t nowMs) const;
    bool waitingForLink() const { return walk_ && walk_->lostAt.has_value(); }

    // The programme the walk follows, shown with it and kept in its record.
    void setProgram(std::optional<std::string> program);

private:
    struct Counters {
        double steps = 0;
        double distance = 0;
        double duration = 0;
        double kcal = 0;
    };
    struct Walk {
        std::int64_t start = 0;
        std::string source;
        Counters base;     // the treadmill's counters when the walk (or its latest stretch) began
        Counters carried;  // what stretches before a restart of the counters gave
        double speedSum = 0;
        std::int64_t frames = 0;
        pad::Status last;
        bool paused = false;
        std::optional<std::int64_t> lostAt;
        SpeedProfile profile;
        std::optional<std::string> program;
    };

    void resume(const pad::Status& status);
    Counters totals() const;
    WalkRecord recordAt(std::int64_t endMs) const;
    std::optional<EndedWalk> close(std::int64_t endMs);

    std::optional<Walk> walk_;
};

}  // namespace ambla::walks

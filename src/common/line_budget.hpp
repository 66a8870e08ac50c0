// How many log lines may go out: a bucket of lines that refills with time, so that a browser
// repeating one thing (reloads, wrong pairing codes, refused upgrades) cannot flood the console
// or the journal. Owned by the log; not thread-safe, its owner serialises the calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

namespace ambla {

class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    // `burst` lines at once, then `perSecond` more each second.
    LineBudget(double burst, double perSecond) : burst(burst), perSecond(perSecond), tokens(burst) {}

    // Whether a line may be written at `now`; a refused line is counted as omitted.
    bool take(Clock::time_point now) {
        if (started) {
            std::chrono::duration<double> elapsed = now - last;
            tokens = std::min(burst, tokens + std::max(0.0, elapsed.count()) * perSecond);
        }
        started = true;
        last = now;
        if (tokens >= 1.0) {
            tokens -= 1.0;
            return true;
        }
        ++omitted;
        return false;
    }

    // The lines refused since the last call, to be told once a line gets through again.
    std::size_t takeOmitted() { return std::exchange(omitted, std::size_t{0}); }

private:
    double burst;
    double perSecond;
    double tokens;
    bool started = false;
    Clock::time_point last{};
    std::size_t omitted = 0;
};

}  // namespace ambla

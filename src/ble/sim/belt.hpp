// The walking belt of one simulated treadmill: obeys action frames, answers status queries,
// ramps its speed and counts the walk. Time is passed in, so the model never waits by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "pad/action.hpp"
#include "pad/status.hpp"

namespace ambla::ble::sim {

using pad::Bytes;
using pad::Request;

using SimClock = std::chrono::steady_clock;

struct BeltSettings {
    std::uint16_t maxSpeed = 6000;  // metres per hour; targets above it are clamped
    std::uint16_t minSpeed = 1000;  // slowest speed the motor holds once running
    std::uint8_t firmware = 27;     // from 20 on the duration travels in milliseconds
    std::size_t statusLength = 52;
    bool imperialDisplay = false;  // the treadmill's own display unit at power-on
};

class Belt {
public:
    enum class State { Stopped, Starting, Running, Paused };

    // Its own countdown before the belt moves, after a start from stopped or paused.
    static constexpr std::chrono::milliseconds kStartingTime{3000};
    // Metres per hour gained or lost per second while running toward the target,
    // and lost per second when the belt coasts down after a pause or a stop.
    static constexpr double kRampPerSecond = 500.0;
    static constexpr double kCoastPerSecond = 1000.0;

    Belt(BeltSettings settings, SimClock::time_point now);

    // A value written by the controller through a service of the given layout. Returns the
    // status frame to notify when the value is a status query.
    std::optional<Bytes> write(std::span<const std::uint8_t> value, bool envelopedLayout, SimClock::time_point now);

    // The frame the treadmill notifies on its own, about once a second: while the belt is
    // busy (not stopped, still moving, or counters not yet cleared), and once more after.
    std::optional<Bytes> periodicStatus(SimClock::time_point now);

    Bytes status(SimClock::time_point now);

private:
    void obey(const Request& action, SimClock::time_point now);
    void advanceTo(SimClock::time_point now);
    // Counts a stretch of walking during which the speed moved linearly between two values.
    void walk(double elapsedSeconds, double fromSpeed, double toSpeed);
    void clearWhenStill();
    void clearWalk();
    bool busy() const;
    std::uint8_t flags() const;

    BeltSettings settings_;
    State state_ = State::Stopped;
    SimClock::time_point clock_;
    SimClock::time_point startingEnds_{};
    double speed_ = 0;   // metres per hour
    double target_ = 0;  // metres per hour
    double distance_ = 0;
    double steps_ = 0;
    double kcal_ = 0;
    double durationMs_ = 0;
    std::uint8_t weightKg_ = 80;
    bool imperialDisplay_ = false;
    bool countersToClear_ = false;  // a stop clears the walk once the belt stands still
    bool idleFrameOwed_ = false;
};

}  // namespace ambla::ble::sim

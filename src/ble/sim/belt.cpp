/*
 * Simulates a belt as a small state machine moved forward lazily: nothing runs between calls, and
 * a call that needs current values first brings the model up to the time it is given. Action
 * frames change the state and target, while status frames report speed, counters and flags once
 * time has caught up. Running is the state in which the walk is counted; the countdown and
 * coasting change the speed alone. The object takes no lock, so its callers must not overlap.
 */
#include "ble/sim/belt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ambla::ble::sim {

namespace {

constexpr std::uint8_t kStart = 4;
constexpr std::uint8_t kPause = 2;
constexpr std::uint8_t kStop = 0;

// Walking energy above rest: about half a kilocalorie per kilogram and kilometre.
constexpr double kKcalPerKgKm = 0.5;

double seconds(SimClock::duration span) {
    return std::chrono::duration<double>(span).count();
}

// Strides lengthen as the walk speeds up: about 0.48 m at 2 km/h, 0.66 m at 4, 0.84 m at 6.
double stepLengthMetres(double metresPerHour) {
    return 0.30 + 0.09 * metresPerHour / 1000.0;
}

double coastDown(double speed, double elapsedSeconds) {
    return std::max(0.0, speed - Belt::kCoastPerSecond * elapsedSeconds);
}

template <class T>
T wireValue(double value) {
    // Fractions are dropped, and the clamp comes before the cast because converting an
    // out-of-range double to an integer is undefined: 70000 becomes 65535 in a 16-bit field.
    return static_cast<T>(std::clamp(std::floor(value), 0.0, static_cast<double>(std::numeric_limits<T>::max())));
}

}  // namespace

Belt::Belt(BeltSettings settings, SimClock::time_point now)
    : settings_(settings), clock_(now), imperialDisplay_(settings.imperialDisplay) {}

std::optional<Bytes> Belt::write(std::span<const std::uint8_t> value, bool envelopedLayout, SimClock::time_point now) {
    const auto request = pad::readRequest(value, envelopedLayout);
    if (!request) return std::nullopt;
    switch (request->kind) {
        case Request::Kind::StatusQuery:
            return status(now);
        case Request::Kind::Unlock:
            return std::nullopt;
        case Request::Kind::Action:
            // Time up to now is played under the old state and target; obeying first would apply
            // the new command to seconds already past.
            advanceTo(now);
            obey(*request, now);
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Bytes> Belt::periodicStatus(SimClock::time_point now) {
    advanceTo(now);
    if (busy()) {
        // Each busy frame renews the debt, so the first idle call still sends one frame showing
        // the belt at rest with cleared counters.
        idleFrameOwed_ = true;
        return status(now);
    }
    if (idleFrameOwed_) {
        idleFrameOwed_ = false;
        return status(now);
    }
    return std::nullopt;
}

Bytes Belt::status(SimClock::time_point now) {
    advanceTo(now);
    pad::StatusFields fields;
    // Speeds are rounded before the truncating conversion, so a ramp result just under 3000 is not
    // sent as 2999.
    fields.speed = wireValue<std::uint16_t>(std::round(speed_));
    fields.targetSpeed = wireValue<std::uint16_t>(std::round(target_));
    fields.distance = wireValue<std::uint32_t>(distance_);
    fields.steps = wireValue<std::uint32_t>(steps_);
    fields.kcal = wireValue<std::uint16_t>(kcal_);
    // A 90-second walk is sent as 90000 from firmware 20 on, and as 90 below it.
    fields.duration = wireValue<std::uint32_t>(settings_.firmware >= 20 ? durationMs_ : durationMs_ / 1000.0);
    fields.firmware = settings_.firmware;
    fields.flags = flags();
    fields.maxSpeed = settings_.maxSpeed;
    fields.length = settings_.statusLength;
    return pad::buildStatus(fields);
}

void Belt::obey(const Request& action, SimClock::time_point now) {
    // A zero weight keeps the previous one.
    if (action.weightKg != 0) weightKg_ = action.weightKg;
    imperialDisplay_ = action.imperialDisplay;
    switch (action.command) {
        case kStart: {
            // std::clamp needs its lower bound not above the upper one, which settings with a
            // minimum above the maximum would break.
            const auto lowest = std::min(settings_.minSpeed, settings_.maxSpeed);
            target_ = std::clamp(action.targetSpeed, lowest, settings_.maxSpeed);
            if (state_ == State::Stopped || state_ == State::Paused) {
                // A start while the belt still coasts from a stop clears the old walk here; a
                // start after a pause keeps the counters.
                if (countersToClear_) clearWalk();
                state_ = State::Starting;
                startingEnds_ = now + kStartingTime;
            }
            break;
        }
        case kPause:
            if (state_ == State::Starting || state_ == State::Running) state_ = State::Paused;
            break;
        case kStop:
            if (state_ != State::Stopped) {
                state_ = State::Stopped;
                target_ = 0;
                countersToClear_ = true;
                clearWhenStill();
            }
            break;
        default:
            break;  // commands this firmware does not know are ignored
    }
}

// Splits the elapsed time at state and speed changes. With 1 s of countdown left, speed 0 and
// target 3000, a 10 s jump becomes 1 s of starting, 6 s of ramp and 3 s at constant speed.
void Belt::advanceTo(SimClock::time_point now) {
    while (clock_ < now) {
        switch (state_) {
            case State::Starting: {
                const auto until = std::min(now, startingEnds_);
                speed_ = coastDown(speed_, seconds(until - clock_));
                clock_ = until;
                if (clock_ >= startingEnds_) state_ = State::Running;
                break;
            }
            case State::Running: {
                const double gap = target_ - speed_;
                const double direction = gap > 0 ? 1.0 : -1.0;
                const auto reachedAt = clock_ + std::chrono::duration_cast<SimClock::duration>(
                                                    std::chrono::duration<double>(std::abs(gap) / kRampPerSecond));
                // A tiny gap can truncate to zero clock ticks; without snapping to the target, the
                // clock would not move and the loop would not end.
                if (gap == 0 || reachedAt <= clock_) {
                    speed_ = target_;
                    walk(seconds(now - clock_), speed_, speed_);
                    clock_ = now;
                } else if (reachedAt >= now) {
                    const double elapsed = seconds(now - clock_);
                    const double reached = speed_ + direction * kRampPerSecond * elapsed;
                    walk(elapsed, speed_, reached);
                    speed_ = reached;
                    clock_ = now;
                } else {
                    walk(seconds(reachedAt - clock_), speed_, target_);
                    speed_ = target_;
                    clock_ = reachedAt;
                }
                break;
            }
            case State::Paused:
            case State::Stopped:
                speed_ = coastDown(speed_, seconds(now - clock_));
                clock_ = now;
                clearWhenStill();
                break;
        }
    }
}

void Belt::walk(double elapsedSeconds, double fromSpeed, double toSpeed) {
    const double averageSpeed = (fromSpeed + toSpeed) / 2.0;
    // Speed is per hour and time in seconds: ramping from 0 to 3000 in 6 s averages 1500, giving
    // 2.5 metres.
    const double metres = averageSpeed * elapsedSeconds / 3600.0;
    distance_ += metres;
    if (averageSpeed > 0) steps_ += metres / stepLengthMetres(averageSpeed);
    kcal_ += metres / 1000.0 * kKcalPerKgKm * weightKg_;
    durationMs_ += elapsedSeconds * 1000.0;
}

void Belt::clearWhenStill() {
    if (!countersToClear_ || speed_ > 0) return;
    clearWalk();
}

void Belt::clearWalk() {
    distance_ = steps_ = kcal_ = durationMs_ = 0;
    countersToClear_ = false;
}

bool Belt::busy() const {
    // A paused belt counts as busy even at rest, so its periodic frames continue.
    return state_ != State::Stopped || speed_ > 0 || countersToClear_;
}

std::uint8_t Belt::flags() const {
    std::uint8_t belt = 0x00;
    switch (state_) {
        case State::Starting:
            belt = 0x18;
            break;
        case State::Running:
            belt = 0x08;
            break;
        case State::Paused:
            belt = 0x10;
            break;
        case State::Stopped:
            belt = 0x00;
            break;
    }
    return static_cast<std::uint8_t>(belt | (imperialDisplay_ ? 0x80 : 0x00));
}

}  // namespace ambla::ble::sim

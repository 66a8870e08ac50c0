/*
 * Turns a treadmill's figures into the byte layouts of Bluetooth characteristics, and reads
 * control point writes back into requests. The encoders append fields in order through the
 * little-endian put helpers, so the sequence of calls is the wire format. Floating-point speeds
 * pass through one rounding and capping step first. Parsing and validation are separate: a request
 * can be read from a malformed write, so its parameter counts only once the validity check has
 * passed. The cadence meter alone keeps state between calls.
 */
#include "ftms/fitness_machine.hpp"

#include <algorithm>
#include <cmath>

namespace ambla::ftms {
namespace {

// Keeps only the low eight bits, so callers cap a value before it gets here: 256 would go out as
// 0.
void putU8(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
}
// Low byte first: 350 (0x015E) is written as 5E 01. The wider helpers build on this order.
void putU16(Bytes& out, std::uint32_t value) {
    putU8(out, value & 0xFF);
    putU8(out, (value >> 8) & 0xFF);
}
void putU24(Bytes& out, std::uint32_t value) {
    putU16(out, value & 0xFFFF);
    putU8(out, (value >> 16) & 0xFF);
}
void putU32(Bytes& out, std::uint32_t value) {
    putU16(out, value & 0xFFFF);
    putU16(out, value >> 16);
}

// A value in the field's unit, rounded and held within what the field can carry.
std::uint32_t scaled(double value, double unitsPerOne, std::uint32_t largest) {
    // Written as a negation so that NaN gives 0 too, along with zero and negative values.
    if (!(value > 0)) return 0;
    double units = std::round(value * unitsPerOne);
    // The cap is tested while the value is still a double, because converting one too large for
    // the integer type is undefined.
    return units >= largest ? largest : static_cast<std::uint32_t>(units);
}

constexpr std::uint16_t kTreadmillFlagTotalDistance = 1u << 2;
constexpr std::uint16_t kTreadmillFlagExpendedEnergy = 1u << 7;
constexpr std::uint16_t kTreadmillFlagElapsedTime = 1u << 10;
// Bit 0 ("more data") clear: the instantaneous speed is present.

constexpr std::uint32_t kFeatureTotalDistance = 1u << 2;
constexpr std::uint32_t kFeatureExpendedEnergy = 1u << 9;
constexpr std::uint32_t kFeatureElapsedTime = 1u << 12;
constexpr std::uint32_t kTargetSpeed = 1u << 0;

constexpr double kWalkingBelowKmh = 7.0;

}  // namespace

Bytes fitnessMachineFeature() {
    Bytes out;
    putU32(out, kFeatureTotalDistance | kFeatureExpendedEnergy | kFeatureElapsedTime);
    putU32(out, kTargetSpeed);
    return out;
}

Bytes treadmillData(const Figures& figures) {
    Bytes out;
    // These flags tell the reader which fields follow, so they must change together with the
    // writes below, which keep the order of the bits.
    putU16(out, kTreadmillFlagTotalDistance | kTreadmillFlagExpendedEnergy | kTreadmillFlagElapsedTime);
    putU16(out, scaled(figures.speedKmh, 100, 0xFFFF));
    putU24(out, std::min<std::uint32_t>(figures.distanceM, 0xFFFFFF));
    putU16(out, std::min<std::uint32_t>(figures.kcal, 0xFFFE));  // 0xFFFF would mean "not available"
    // The expended energy flag covers total, per hour and per minute together. Leaving out the two
    // unavailable ones would shift elapsed time.
    putU16(out, 0xFFFF);                                          // energy per hour: not available
    putU8(out, 0xFF);                                             // energy per minute: not available
    putU16(out, std::min<std::uint32_t>(figures.elapsedS, 0xFFFF));
    return out;
}

Bytes supportedSpeedRange(double minKmh, double maxKmh) {
    Bytes out;
    putU16(out, scaled(minKmh, 100, 0xFFFF));
    putU16(out, scaled(maxKmh, 100, 0xFFFF));
    putU16(out, 10);
    return out;
}

Bytes advertisedServiceData() {
    // Flags: fitness machine available; fitness machine type: treadmill supported.
    return {0x01, 0x01, 0x00};
}

std::optional<ControlRequest> readControlRequest(std::span<const std::uint8_t> value) {
    if (value.empty()) return std::nullopt;
    ControlRequest request;
    request.opCode = value[0];
    // With any other length the target stays 0 and hasValidParameter refuses the write. Bytes 5E
    // 01 give 350, hence 3.5 km/h.
    if (request.opCode == static_cast<std::uint8_t>(OpCode::SetTargetSpeed) && value.size() == 3) {
        request.targetKmh = (value[1] | (value[2] << 8)) / 100.0;
    }
    if (request.opCode == static_cast<std::uint8_t>(OpCode::StopOrPause) && value.size() == 2) {
        // Any value but 0x02 reads as a stop here; hasValidParameter rejects those other than
        // 0x01.
        request.pause = value[1] == 0x02;
    }
    return request;
}

bool hasValidParameter(std::span<const std::uint8_t> value) {
    if (value.empty()) return false;
    switch (static_cast<OpCode>(value[0])) {
        case OpCode::RequestControl:
        case OpCode::Reset:
        case OpCode::StartOrResume:
            return value.size() == 1;
        case OpCode::SetTargetSpeed:
            return value.size() == 3;
        case OpCode::StopOrPause:
            return value.size() == 2 && (value[1] == 0x01 || value[1] == 0x02);
        default:
            return false;
    }
}

Bytes controlResponse(std::uint8_t requestOpCode, ResultCode result) {
    return {static_cast<std::uint8_t>(OpCode::ResponseCode), requestOpCode, static_cast<std::uint8_t>(result)};
}

Bytes statusReset() {
    return {0x01};
}
Bytes statusStoppedOrPaused(bool paused) {
    return {0x02, static_cast<std::uint8_t>(paused ? 0x02 : 0x01)};
}
Bytes statusStartedOrResumed() {
    return {0x04};
}
Bytes statusTargetSpeedChanged(double kmh) {
    Bytes out{0x05};
    putU16(out, scaled(kmh, 100, 0xFFFF));
    return out;
}

Bytes rscMeasurement(double speedKmh, std::uint8_t cadencePerMinute, std::uint32_t distanceM) {
    constexpr std::uint8_t kTotalDistancePresent = 1u << 1;
    constexpr std::uint8_t kRunning = 1u << 2;
    Bytes out;
    putU8(out, kTotalDistancePresent | (speedKmh >= kWalkingBelowKmh ? kRunning : 0));
    // From km/h to m/s, then to 1/256 steps: 5.4 km/h is 1.5 m/s, sent as 384.
    putU16(out, scaled(speedKmh / 3.6, 256, 0xFFFF));
    putU8(out, cadencePerMinute);
    // Tested before multiplying, since the product would wrap around in 32 bits; long distances
    // stay at the maximum.
    putU32(out, distanceM >= 0xFFFFFFFFu / 10 ? 0xFFFFFFFFu : distanceM * 10);
    return out;
}

Bytes rscFeature() {
    constexpr std::uint16_t kTotalDistance = 1u << 1;
    constexpr std::uint16_t kWalkingOrRunning = 1u << 2;
    Bytes out;
    putU16(out, kTotalDistance | kWalkingOrRunning);
    return out;
}

std::uint8_t CadenceMeter::update(std::uint32_t steps, double seconds, double speedKmh) {
    constexpr double kSpan = 10.0;
    // A counter that went back (a new walk) starts the window again.
    if (!window_.empty() && (steps < window_.back().steps || seconds < window_.back().seconds)) window_.clear();
    // Stored even when the belt stands, so the window stays current. The trimming below drops the
    // oldest reading only while the next one is already 10 s old, which keeps the span at 10 s or
    // more once enough time has passed.
    window_.push_back({steps, seconds});
    while (window_.size() > 2 && window_.back().seconds - window_[1].seconds >= kSpan) window_.erase(window_.begin());
    if (!(speedKmh > 0) || window_.size() < 2) return 0;
    const auto& first = window_.front();
    const auto& last = window_.back();
    double span = last.seconds - first.seconds;
    // Two readings within the same counted second would divide by zero.
    if (span <= 0) return 0;
    // The unsigned difference cannot wrap, as a falling counter has emptied the window. 18 steps
    // over 10 s give 108.
    double perMinute = (last.steps - first.steps) * 60.0 / span;
    return static_cast<std::uint8_t>(std::clamp(std::round(perMinute), 0.0, 255.0));
}

}  // namespace ambla::ftms

#include "ftms/control_point.hpp"

#include <cmath>

namespace ambla::ftms {
namespace {

// Half a step of the supported speed range's increment: a speed on the boundary is within it.
constexpr double kSpeedTolerance = 0.005;

bool moving(pad::BeltState belt) {
    return belt == pad::BeltState::Running || belt == pad::BeltState::Starting;
}

bool knownOpCode(std::uint8_t opCode) {
    switch (static_cast<OpCode>(opCode)) {
        case OpCode::RequestControl:
        case OpCode::Reset:
        case OpCode::SetTargetSpeed:
        case OpCode::StartOrResume:
        case OpCode::StopOrPause:
            return true;
        default:
            return false;
    }
}

ControlOutcome answer(std::uint8_t opCode, ResultCode result) {
    ControlOutcome outcome;
    outcome.opCode = opCode;
    outcome.result = result;
    return outcome;
}

}  // namespace

ControlOutcome ControlPoint::handle(std::span<const std::uint8_t> value, const BeltView& belt) {
    const auto request = readControlRequest(value);
    if (!request) return answer(0, ResultCode::OpCodeNotSupported);
    const std::uint8_t opCode = request->opCode;
    if (!knownOpCode(opCode)) return answer(opCode, ResultCode::OpCodeNotSupported);
    // Every procedure but Request Control needs the control an app asked for first.
    if (opCode != static_cast<std::uint8_t>(OpCode::RequestControl) && !granted_) {
        return answer(opCode, ResultCode::ControlNotPermitted);
    }
    if (!hasValidParameter(value)) return answer(opCode, ResultCode::InvalidParameter);

    auto outcome = answer(opCode, ResultCode::Success);
    switch (static_cast<OpCode>(opCode)) {
        case OpCode::RequestControl:
            granted_ = true;
            return outcome;
        case OpCode::Reset:
            // The settings an app made go; the belt is left as it is (only a stop stops it).
            granted_ = false;
            targetKmh_ = 0;
            outcome.status = statusReset();
            return outcome;
        default:
            break;
    }
    if (!belt.connected) return answer(opCode, ResultCode::OperationFailed);

    switch (static_cast<OpCode>(opCode)) {
        case OpCode::SetTargetSpeed: {
            const double kmh = request->targetKmh;
            if (kmh + kSpeedTolerance < belt.minKmh || kmh - kSpeedTolerance > belt.maxKmh) {
                return answer(opCode, ResultCode::InvalidParameter);
            }
            if (moving(belt.belt)) {
                // The reading that shows the new target tells the app.
                outcome.order = BeltOrder::SetSpeed;
                outcome.kmh = kmh;
            } else {
                // On these treadmills a speed order starts the belt: a standing belt keeps the
                // speed for the next start, and only a start moves it.
                targetKmh_ = kmh;
                outcome.status = statusTargetSpeedChanged(kmh);
            }
            return outcome;
        }
        case OpCode::StartOrResume:
            if (moving(belt.belt)) return outcome;
            outcome.order = BeltOrder::Start;
            outcome.kmh = targetKmh_ > 0 ? targetKmh_ : (belt.targetKmh > 0 ? belt.targetKmh : belt.minKmh);
            targetKmh_ = 0;
            return outcome;
        case OpCode::StopOrPause:
            // Sent whatever the belt shows: a stop must never be lost to a stale reading.
            outcome.order = request->pause ? BeltOrder::Pause : BeltOrder::Stop;
            if (!request->pause) targetKmh_ = 0;
            return outcome;
        default:
            return answer(opCode, ResultCode::OpCodeNotSupported);
    }
}

void ControlPoint::release() {
    granted_ = false;
    targetKmh_ = 0;
}

std::vector<Bytes> MachineStatus::observe(pad::BeltState belt, double targetKmh) {
    std::vector<Bytes> told;
    if (!known_) {
        known_ = true;
        belt_ = belt;
        targetKmh_ = targetKmh;
        return told;
    }
    const bool wasMoving = moving(belt_);
    const bool isMoving = moving(belt);
    if (!wasMoving && isMoving) told.push_back(statusStartedOrResumed());
    if (wasMoving && !isMoving) told.push_back(statusStoppedOrPaused(belt == pad::BeltState::Paused));
    if (!wasMoving && !isMoving && belt_ != belt && belt == pad::BeltState::Stopped) {
        // From paused to stopped: the walk is over.
        told.push_back(statusStoppedOrPaused(false));
    }
    if (targetKmh > 0 && std::abs(targetKmh - targetKmh_) >= kSpeedTolerance) {
        told.push_back(statusTargetSpeedChanged(targetKmh));
    }
    belt_ = belt;
    if (targetKmh > 0) targetKmh_ = targetKmh;
    return told;
}

}  // namespace ambla::ftms

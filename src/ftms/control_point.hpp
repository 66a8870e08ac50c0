// The fitness machine's control point as a treadmill answers it: who may drive, what each
// request does to the belt and which result code it answers, and the machine status an app is
// told when the belt changes. Pure; the FTMS GATT server feeds it written values and readings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ftms/fitness_machine.hpp"
#include "pad/status.hpp"

namespace ambla::ftms {

// What the control point knows of the belt, from the treadmill's latest status.
struct BeltView {
    bool connected = false;
    pad::BeltState belt = pad::BeltState::Stopped;
    double targetKmh = 0;  // the treadmill's own target
    double minKmh = 1.0;
    double maxKmh = 6.0;
};

enum class BeltOrder { None, Start, Pause, Stop, SetSpeed };

// The outcome of one write: the answer to indicate (once the order, if any, went through), the
// order for the belt, and a status to notify that no reading of the belt will show.
struct ControlOutcome {
    std::uint8_t opCode = 0;
    ResultCode result = ResultCode::OpCodeNotSupported;
    BeltOrder order = BeltOrder::None;
    double kmh = 0;  // Start and SetSpeed
    std::optional<Bytes> status;

    Bytes response() const { return controlResponse(opCode, result); }
};

class ControlPoint {
public:
    ControlOutcome handle(std::span<const std::uint8_t> value, const BeltView& belt);
    // Every app has left, or the treadmill is gone: control goes back to nobody, and the target
    // an app asked for on a standing belt is forgotten.
    void release();
    bool controlled() const { return granted_; }

private:
    bool granted_ = false;
    double targetKmh_ = 0;  // asked on a standing belt, for the next start
};

// The Fitness Machine Status notifications that the belt's readings call for: started, stopped or
// paused, target speed changed, each once per change, whoever caused it (an app, a page, the
// treadmill's own remote).
class MachineStatus {
public:
    std::vector<Bytes> observe(pad::BeltState belt, double targetKmh);
    // A new treadmill: its first reading sets the state without telling anything.
    void forget() { known_ = false; }

private:
    bool known_ = false;
    pad::BeltState belt_ = pad::BeltState::Stopped;
    double targetKmh_ = 0;
};

}  // namespace ambla::ftms

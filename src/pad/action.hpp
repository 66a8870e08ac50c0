// Action frames (start, pause, stop, set speed): built for the treadmill, and read back as its
// firmware reads every written value. Used by the simulated treadmill and by whoever commands the belt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "pad/frames.hpp"

namespace ambla::pad {

enum class Action { Start, Pause, Stop, SetSpeed };

// The user identifier sent in action frames until the person sets another.
inline constexpr std::uint64_t kDefaultUserId = 40271139785ULL;

struct ActionOptions {
    std::uint8_t weightKg = 80;
    std::uint64_t userId = kDefaultUserId;
    std::uint8_t byte8 = 5;  // kept as every known controller sends it
};

// The 23-byte bare action frame; the speed is rounded to metres per hour and clamped to 0..65.535.
Bytes buildAction(Action action, double speedKmh = 1.0, const ActionOptions& options = {});

// What a controller asks for in one written value.
struct Request {
    enum class Kind { StatusQuery, Unlock, Action };
    Kind kind = Kind::StatusQuery;
    // Action frames only.
    std::uint8_t command = 0;       // 4 start or set speed, 2 pause, 0 stop (unit bit cleared)
    bool imperialDisplay = false;   // bit 3 of the command byte
    std::uint16_t targetSpeed = 0;  // metres per hour
    std::uint8_t weightKg = 0;

    bool isStop() const { return kind == Kind::Action && command == 0; }
    bool isPause() const { return kind == Kind::Action && command == 2; }
};

// Reads a value as the firmware of a layout does. An enveloped layout reads the frame inside
// the envelope and drops a bare frame, except the unlock frame, which controllers always send
// bare; a bare layout drops anything enveloped. Malformed frames and unknown frames are
// dropped too: nullopt means "ignored".
std::optional<Request> readRequest(std::span<const std::uint8_t> value, bool envelopedLayout);

}  // namespace ambla::pad

// Frames as a controller writes them, for the simulator's tests.
#pragma once

#include <cstdint>

#include "pad/action.hpp"
#include "pad/frames.hpp"
#include "pad/status.hpp"

namespace ambla::ble::sim::testing {

// An action frame: speed in metres per hour, command 4 (start, set speed), 2 (pause) or 0 (stop).
inline pad::Bytes action(std::uint8_t command, std::uint16_t speed = 0, std::uint8_t weightKg = 80) {
    pad::Bytes frame(23, 0);
    frame[0] = 0x6A;
    frame[1] = 23;
    frame[6] = static_cast<std::uint8_t>(speed >> 8);
    frame[7] = static_cast<std::uint8_t>(speed);
    frame[8] = 5;
    frame[10] = weightKg;
    frame[12] = command;
    for (std::size_t i = 1; i <= 20; ++i) frame[21] ^= frame[i];
    frame[22] = 0x43;
    return frame;
}

}  // namespace ambla::ble::sim::testing

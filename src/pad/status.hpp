// Status frames: what the treadmill notifies about its belt and its counters. Decoded by the walk
// recorder (and whoever reads the belt), built by the simulated treadmill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.hpp"
#include "pad/frames.hpp"

namespace ambla::pad {

enum class BeltState { Stopped, Starting, Running, Paused };

// "stopped", "starting", "running", "paused": the page's names.
std::string_view beltStateName(BeltState state);

// A decoded status frame, in the page's units.
struct Status {
    double speedKmh = 0;
    double targetKmh = 0;
    std::uint32_t distanceM = 0;
    std::uint32_t steps = 0;
    std::uint16_t kcal = 0;
    double durationS = 0;  // the firmware's own walk time
    std::uint8_t firmware = 0;
    std::uint8_t flags = 0;  // belt state bits 0x18, display unit bit 0x80
    bool imperial = false;   // the treadmill's display shows miles
    double maxKmh = 0;
    BeltState belt = BeltState::Stopped;
    std::size_t frameLength = 0;
    bool checksumOk = false;
};

// Decodes a notification (bare or enveloped). An unusable input (too short, no terminator) is an
// error with its French reason; a checksum mismatch still decodes every field, with checksumOk false.
Expected<Status> decodeStatus(std::span<const std::uint8_t> value);

// The status of a notification that decodes with a valid checksum, else nullopt.
std::optional<Status> parseStatus(std::span<const std::uint8_t> value);

// Field values of a status frame, in wire units, as a treadmill fills them.
struct StatusFields {
    std::uint16_t speed = 0;        // metres per hour
    std::uint16_t targetSpeed = 0;  // metres per hour
    std::uint32_t distance = 0;     // metres
    std::uint32_t steps = 0;
    std::uint16_t kcal = 0;
    std::uint32_t duration = 0;  // milliseconds from firmware 20 on, seconds before
    std::uint8_t firmware = 27;
    std::uint8_t flags = 0;         // belt state bits 0x18, display unit bit 0x80
    std::uint16_t maxSpeed = 6000;  // metres per hour
    std::size_t length = 52;        // raised to the shortest status frame when below it
};

inline constexpr std::uint8_t kBeltBits = 0x18;
inline constexpr std::uint8_t kImperialBit = 0x80;
// The flags a belt state sets.
std::uint8_t beltBits(BeltState state);

// A bare status frame.
Bytes buildStatus(const StatusFields& fields);

}  // namespace ambla::pad

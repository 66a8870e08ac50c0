// The treadmill's side of the frame protocol: what its firmware accepts from a controller
// and the status frames it notifies back. Used by the simulated belt only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ambla::ble::sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFrameTerminator = 0x43;
inline constexpr std::uint8_t kEnvelopeMarker = 0x4D;
inline constexpr std::size_t kEnvelopeHeaderSize = 4;
inline constexpr std::size_t kActionFrameSize = 23;
inline constexpr std::size_t kShortestStatusFrame = 31;

// XOR of bytes 1 to L-3, the byte that sits at L-2 of a well-formed frame.
std::uint8_t frameChecksum(std::span<const std::uint8_t> frame);

// Declared length equal to the byte count, terminator and checksum in place.
bool isWellFormed(std::span<const std::uint8_t> frame);

// 4D 00, sequence, length, then the frame.
Bytes wrapInEnvelope(std::span<const std::uint8_t> frame, std::uint8_t sequence);

// What the controller asks for in one written value.
struct Request {
    enum class Kind { StatusQuery, Unlock, Action };
    Kind kind = Kind::StatusQuery;
    // Action frames only.
    std::uint8_t command = 0;       // 4 start or set speed, 2 pause, 0 stop (unit bit cleared)
    bool imperialDisplay = false;   // bit 3 of the command byte
    std::uint16_t targetSpeed = 0;  // metres per hour
    std::uint8_t weightKg = 0;
};

// Reads a value as the firmware of a layout does. An enveloped layout reads the frame inside
// the envelope and drops a bare frame, except the unlock frame, which controllers always send
// bare; a bare layout drops anything enveloped. Malformed frames and unknown frames are
// dropped too: nullopt means "ignored".
std::optional<Request> readRequest(std::span<const std::uint8_t> value, bool envelopedLayout);

// Field values of a status frame, in wire units.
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

Bytes buildStatusFrame(const StatusFields& fields);

}  // namespace ambla::ble::sim

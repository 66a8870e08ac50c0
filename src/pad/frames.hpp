// The treadmill's frame protocol, both directions: checksum, envelope, the fixed query and unlock
// frames, action frames and status frames. Read by the walk recorder and the simulated treadmill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ambla::pad {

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
Bytes envelope(std::span<const std::uint8_t> frame, std::uint8_t sequence);

// The frame as a transport carries it: enveloped with `sequence` on enveloped layouts, else bare.
Bytes forTransport(Bytes frame, bool enveloped, std::uint8_t sequence);

// A notification brought back to a bare frame: the envelope stripped (when more than five bytes
// start with its marker) and any noise before the first start byte (0x6A or 0x68) skipped.
// A view of the input.
std::span<const std::uint8_t> normalize(std::span<const std::uint8_t> value);

// The status query, bare or enveloped with `sequence`.
Bytes buildQuery(bool enveloped, std::uint8_t sequence = 0);

// The unlock frame, always sent bare and outside the sequence numbering.
Bytes buildUnlock();

}  // namespace ambla::pad

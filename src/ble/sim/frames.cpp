/*
 * Decodes the values a controller writes and encodes the status frames sent back, as plain
 * functions that keep no state between calls. readRequest settles whether a value is enveloped,
 * then hands the inner bytes to readBareFrame, which has isWellFormed check them before it looks
 * at a field. In the other direction buildStatusFrame lays the fields out big-endian and closes
 * the frame with the same checksum, and wrapInEnvelope adds the header for layouts that need it.
 */
#include "ble/sim/frames.hpp"

#include <algorithm>

namespace ambla::ble::sim {

namespace {

constexpr std::uint8_t kQueryStart = 0x6A;
constexpr std::uint8_t kStatusStart = 0x68;
constexpr std::uint8_t kUnlockStart = 0x6B;
constexpr std::uint8_t kQueryBody = 0xFD;
constexpr std::uint8_t kUnlockBody = 0x9D;
constexpr std::uint8_t kUnitBit = 0x08;

// Writes the low `size` bytes of value, most significant first, so 6000 (0x1770) at offset 27
// gives 0x17 then 0x70. The caller makes sure that offset + size stays within the frame.
void putBigEndian(Bytes& frame, std::size_t offset, std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        frame[offset + size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::optional<Request> readBareFrame(std::span<const std::uint8_t> frame) {
    if (!isWellFormed(frame)) return std::nullopt;
    if (frame.size() == 5 && frame[0] == kQueryStart && frame[2] == kQueryBody) {
        return Request{Request::Kind::StatusQuery};
    }
    if (frame.size() == 5 && frame[0] == kUnlockStart && frame[2] == kUnlockBody) {
        return Request{Request::Kind::Unlock};
    }
    if (frame.size() == kActionFrameSize && frame[0] == kQueryStart) {
        Request action{Request::Kind::Action};
        // A command byte of 0x0C splits into command 4 and an imperial display.
        action.command = frame[12] & static_cast<std::uint8_t>(~kUnitBit);
        action.imperialDisplay = (frame[12] & kUnitBit) != 0;
        action.targetSpeed = static_cast<std::uint16_t>(frame[6] << 8 | frame[7]);
        action.weightKg = frame[10];
        return action;
    }
    return std::nullopt;
}

}  // namespace

std::uint8_t frameChecksum(std::span<const std::uint8_t> frame) {
    std::uint8_t sum = 0;
    // Written as i + 2 < size because size - 2 would wrap around on a shorter span.
    for (std::size_t i = 1; i + 2 < frame.size(); ++i) sum ^= frame[i];
    return sum;
}

bool isWellFormed(std::span<const std::uint8_t> frame) {
    const std::size_t size = frame.size();
    // The size test must come first: the later terms index from both ends.
    return size >= 5 && frame[1] == size && frame[size - 1] == kFrameTerminator &&
           frame[size - 2] == frameChecksum(frame);
}

Bytes wrapInEnvelope(std::span<const std::uint8_t> frame, std::uint8_t sequence) {
    // Sized once and filled in place: appending to a four-byte vector trips a false
    // -Warray-bounds in g++ 12's inlined memcpy.
    Bytes wrapped(kEnvelopeHeaderSize + frame.size());
    wrapped[0] = kEnvelopeMarker;
    wrapped[1] = 0x00;
    wrapped[2] = sequence;
    wrapped[3] = static_cast<std::uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), wrapped.begin() + kEnvelopeHeaderSize);
    return wrapped;
}

std::optional<Request> readRequest(std::span<const std::uint8_t> value, bool envelopedLayout) {
    const bool looksEnveloped = value.size() > kEnvelopeHeaderSize && value[0] == kEnvelopeMarker;
    if (!envelopedLayout) {
        if (looksEnveloped) return std::nullopt;
        return readBareFrame(value);
    }
    if (!looksEnveloped) {
        auto bare = readBareFrame(value);
        if (bare && bare->kind == Request::Kind::Unlock) return bare;
        return std::nullopt;
    }
    if (value[1] != 0x00) return std::nullopt;
    // The firmware takes as many bytes as the envelope announces; anything after them is noise.
    const std::size_t announced = value[3];
    // An announced length of zero passes here and yields an empty frame, which isWellFormed then
    // refuses.
    if (value.size() < kEnvelopeHeaderSize + announced) return std::nullopt;
    return readBareFrame(value.subspan(kEnvelopeHeaderSize, announced));
}

Bytes buildStatusFrame(const StatusFields& fields) {
    // The lower bound keeps maxSpeed, at bytes 27 and 28, clear of the checksum; the upper one is
    // what the length byte can hold.
    const std::size_t length = std::clamp<std::size_t>(fields.length, kShortestStatusFrame, 255);
    Bytes frame(length, 0);
    frame[0] = kStatusStart;
    frame[1] = static_cast<std::uint8_t>(length);
    putBigEndian(frame, 3, fields.speed, 2);
    putBigEndian(frame, 5, fields.targetSpeed, 2);
    putBigEndian(frame, 7, fields.distance, 4);
    putBigEndian(frame, 14, fields.steps, 4);
    putBigEndian(frame, 18, fields.kcal, 2);
    putBigEndian(frame, 20, fields.duration, 4);
    frame[25] = fields.firmware;
    frame[26] = fields.flags;
    putBigEndian(frame, 27, fields.maxSpeed, 2);
    // Comes after the fields, since it sums them.
    frame[length - 2] = frameChecksum(frame);
    frame[length - 1] = kFrameTerminator;
    return frame;
}

}  // namespace ambla::ble::sim

/*
 * Builds the 23-byte frame that commands the belt and, the other way, sorts a written value into a
 * status query, an unlock or an action. Both directions use the same byte offsets, so a field
 * moved in one must move in the other. Reading first settles whether the value is enveloped as the
 * layout demands, then passes the bare frame to a single reader that looks at no field until
 * length, checksum and terminator match. Nothing is kept between calls.
 */
#include "pad/action.hpp"

#include <cmath>

namespace ambla::pad {

namespace {

constexpr std::uint8_t kQueryStart = 0x6A;
constexpr std::uint8_t kUnlockStart = 0x6B;
constexpr std::uint8_t kQueryBody = 0xFD;
constexpr std::uint8_t kUnlockBody = 0x9D;
constexpr std::uint8_t kUnitBit = 0x08;

std::uint8_t commandByte(Action action) {
    switch (action) {
        case Action::Pause: return 2;
        case Action::Stop: return 0;
        case Action::Start:
        case Action::SetSpeed: return 4;
    }
    return 4;
}

// Metres per hour as the page computes them: halves rounded upward, clamped, NaN as 0.
std::uint16_t metresPerHour(double speedKmh) {
    const double metres = speedKmh * 1000;
    // NaN, zero and negatives leave here, and the cap below catches infinity, because converting
    // an out-of-range double to an integer is undefined. 5.5 km/h gives 5500.
    if (std::isnan(metres) || metres <= 0) return 0;
    const double rounded = std::floor(metres + 0.5);
    return rounded >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(rounded);
}

std::optional<Request> readBareFrame(std::span<const std::uint8_t> frame) {
    // Guarantees at least five bytes, so the indexes below stay in range.
    if (!isWellFormed(frame)) return std::nullopt;
    if (frame.size() == 5 && frame[0] == kQueryStart && frame[2] == kQueryBody) {
        return Request{Request::Kind::StatusQuery};
    }
    if (frame.size() == 5 && frame[0] == kUnlockStart && frame[2] == kUnlockBody) {
        return Request{Request::Kind::Unlock};
    }
    // Shares its start byte with the status query; the length tells them apart.
    if (frame.size() == kActionFrameSize && frame[0] == kQueryStart) {
        Request action{Request::Kind::Action};
        // A byte of 0x0C reads as command 4 with the imperial display on.
        action.command = frame[12] & static_cast<std::uint8_t>(~kUnitBit);
        action.imperialDisplay = (frame[12] & kUnitBit) != 0;
        action.targetSpeed = static_cast<std::uint16_t>(frame[6] << 8 | frame[7]);
        action.weightKg = frame[10];
        return action;
    }
    return std::nullopt;
}

}  // namespace

Bytes buildAction(Action action, double speedKmh, const ActionOptions& options) {
    Bytes frame(kActionFrameSize, 0);
    frame[0] = kQueryStart;
    frame[1] = static_cast<std::uint8_t>(kActionFrameSize);
    const std::uint16_t speed = metresPerHour(speedKmh);
    // High byte first: 5500 is 0x157C, so 0x15 then 0x7C.
    frame[6] = static_cast<std::uint8_t>(speed >> 8);
    frame[7] = static_cast<std::uint8_t>(speed);
    frame[8] = options.byte8;
    frame[10] = options.weightKg;
    // Bit 3 clear selects km/h.
    frame[12] = commandByte(action) & static_cast<std::uint8_t>(~kUnitBit);
    // Most significant byte first, from frame[13] (shift 56) to frame[20] (shift 0).
    for (std::size_t i = 0; i < 8; ++i) frame[13 + i] = static_cast<std::uint8_t>(options.userId >> (8 * (7 - i)));
    // Covers bytes 1 to 20, so every field must be set before it.
    frame[21] = frameChecksum(frame);
    frame[22] = kFrameTerminator;
    return frame;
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
    // An envelope announcing 23 bytes needs 27 in all; a shorter value would put the subspan out
    // of range.
    if (value.size() < kEnvelopeHeaderSize + announced) return std::nullopt;
    return readBareFrame(value.subspan(kEnvelopeHeaderSize, announced));
}

}  // namespace ambla::pad

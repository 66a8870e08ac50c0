/*
 * Translates status frames between wire bytes and the values shown to people. Decoding normalizes
 * the notification, cuts it to its declared length, checks the terminator and then reads each
 * field through one bounds-checked helper. A bad checksum is only recorded there; the stricter
 * parse is the one that turns it into a refusal. Building writes the same offsets in the same byte
 * order, so the two must change together.
 */
#include "pad/status.hpp"

#include <algorithm>
#include <string>

namespace ambla::pad {

namespace {

constexpr std::uint8_t kStatusStart = 0x68;
// From this firmware on the walk time travels in milliseconds.
constexpr std::uint8_t kMillisecondFirmware = 20;

void putBigEndian(Bytes& frame, std::size_t offset, std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // Fills from the last byte back: 6000 (0x1770) at offset 27 puts 0x70 in byte 28, then
        // 0x17 in byte 27.
        frame[offset + size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

BeltState beltFromFlags(std::uint8_t flags) {
    // The mask drops the display unit bit and the rest, so 0x88 still reads as Running.
    switch (flags & kBeltBits) {
        case 0x18: return BeltState::Starting;
        case 0x08: return BeltState::Running;
        case 0x10: return BeltState::Paused;
        default: return BeltState::Stopped;
    }
}

}  // namespace

std::string_view beltStateName(BeltState state) {
    switch (state) {
        case BeltState::Starting: return "starting";
        case BeltState::Running: return "running";
        case BeltState::Paused: return "paused";
        case BeltState::Stopped: return "stopped";
    }
    return "stopped";
}

// The inverse of beltFromFlags; a code changed in one must change in the other.
std::uint8_t beltBits(BeltState state) {
    switch (state) {
        case BeltState::Starting: return 0x18;
        case BeltState::Running: return 0x08;
        case BeltState::Paused: return 0x10;
        case BeltState::Stopped: return 0x00;
    }
    return 0x00;
}

Expected<Status> decodeStatus(std::span<const std::uint8_t> value) {
    const auto bytes = normalize(value);
    if (bytes.size() < kShortestStatusFrame) {
        return Error{"trame trop courte (" + std::to_string(bytes.size()) + " o)"};
    }
    // A declared length within the bytes cuts the frame; anything else counts every byte.
    const std::size_t declared = bytes[1];
    // With 60 bytes received and 52 declared, the last 8 are dropped. The result has at least 6
    // bytes, so the terminator and checksum indexes below are valid.
    const auto frame = declared > 5 && declared <= bytes.size() ? bytes.first(declared) : bytes;
    const std::size_t length = frame.size();
    if (frame[length - 1] != kFrameTerminator) return Error{"terminateur 0x43 absent"};

    // A declared length between 6 and 30 cuts the frame short of some fields; those read as 0
    // rather than reaching into the checksum or past the end.
    const std::size_t bodyEnd = length - 2;
    const auto uint = [&](std::size_t offset, std::size_t size) -> std::uint32_t {
        // With a declared length of 20, bodyEnd is 18: the steps (14 to 17) are still read, while
        // the calories (18 to 19) give 0.
        if (offset + size > bodyEnd) return 0;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < size; ++i) v = v << 8 | frame[offset + i];
        return v;
    };
    Status status;
    status.firmware = static_cast<std::uint8_t>(uint(25, 1));
    status.flags = static_cast<std::uint8_t>(uint(26, 1));
    status.speedKmh = uint(3, 2) / 1000.0;
    status.targetKmh = uint(5, 2) / 1000.0;
    status.distanceM = uint(7, 4);
    status.steps = uint(14, 4);
    status.kcal = static_cast<std::uint16_t>(uint(18, 2));
    const std::uint32_t rawDuration = uint(20, 4);
    // Needs the firmware read above: a raw 90000 is 90 s on firmware 27 but 90000 s on firmware
    // 19.
    status.durationS = status.firmware >= kMillisecondFirmware ? rawDuration / 1000.0 : rawDuration;
    status.imperial = (status.flags & kImperialBit) != 0;
    status.maxKmh = uint(27, 2) / 1000.0;
    status.belt = beltFromFlags(status.flags);
    status.frameLength = length;
    status.checksumOk = frameChecksum(frame) == frame[length - 2];
    return status;
}

std::optional<Status> parseStatus(std::span<const std::uint8_t> value) {
    auto decoded = decodeStatus(value);
    // The order matters: checksumOk can only be read once decoding has succeeded.
    if (!decoded || !decoded->checksumOk) return std::nullopt;
    return *decoded;
}

Bytes buildStatus(const StatusFields& fields) {
    // 255 is the most the one-byte length can declare. At the minimum of 31, the maximum speed
    // ends at byte 28, just before the checksum at 29 and the terminator at 30.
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
    // Computed once the fields are in place, since it covers everything from byte 1 up to itself.
    frame[length - 2] = frameChecksum(frame);
    frame[length - 1] = kFrameTerminator;
    return frame;
}

}  // namespace ambla::pad

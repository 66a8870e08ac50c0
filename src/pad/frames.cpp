/*
 * Seals, wraps and unwraps the byte frames exchanged with the treadmill. One checksum routine
 * serves builders and checkers alike, so both sides agree on the bytes it covers. Outgoing frames
 * are made bare and wrapped last, while incoming ones are unwrapped before anything is read from
 * them.
 */
#include "pad/frames.hpp"

#include <algorithm>

namespace ambla::pad {

namespace {

// The fourth byte is the checksum, 0x05 ^ 0xFD = 0xF8, so an edit to the earlier bytes must update
// it.
constexpr std::uint8_t kQueryFrame[] = {0x6A, 0x05, 0xFD, 0xF8, 0x43};
constexpr std::uint8_t kUnlockFrame[] = {0x6B, 0x05, 0x9D, 0x98, 0x43};
constexpr std::uint8_t kQueryStart = 0x6A;
constexpr std::uint8_t kStatusStart = 0x68;

}  // namespace

std::uint8_t frameChecksum(std::span<const std::uint8_t> frame) {
    std::uint8_t sum = 0;
    // Written as i + 2 < size because size - 2 would wrap around on a span of fewer than two
    // bytes.
    for (std::size_t i = 1; i + 2 < frame.size(); ++i) sum ^= frame[i];
    return sum;
}

bool isWellFormed(std::span<const std::uint8_t> frame) {
    const std::size_t size = frame.size();
    // The size test comes first and protects the indexes after it. The length is one byte, so no
    // frame above 255 bytes passes.
    return size >= 5 && frame[1] == size && frame[size - 1] == kFrameTerminator &&
           frame[size - 2] == frameChecksum(frame);
}

Bytes envelope(std::span<const std::uint8_t> frame, std::uint8_t sequence) {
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

Bytes forTransport(Bytes frame, bool enveloped, std::uint8_t sequence) {
    if (!enveloped) return frame;
    return envelope(frame, sequence);
}

std::span<const std::uint8_t> normalize(std::span<const std::uint8_t> value) {
    auto frame = value;
    // The envelope goes before the search for a start byte: its sequence number can itself be 0x68
    // or 0x6A and would be taken for the start of the frame.
    if (frame.size() > 5 && frame[0] == kEnvelopeMarker) frame = frame.subspan(kEnvelopeHeaderSize);
    if (!frame.empty() && frame[0] != kQueryStart && frame[0] != kStatusStart) {
        const auto start = std::find_if(frame.begin(), frame.end(),
                                        [](std::uint8_t b) { return b == kQueryStart || b == kStatusStart; });
        // With no start byte at all the bytes are returned as they are, so callers still have to
        // check them.
        if (start != frame.end()) frame = frame.subspan(static_cast<std::size_t>(start - frame.begin()));
    }
    return frame;
}

Bytes buildQuery(bool enveloped, std::uint8_t sequence) {
    return forTransport(Bytes(std::begin(kQueryFrame), std::end(kQueryFrame)), enveloped, sequence);
}

Bytes buildUnlock() {
    return Bytes(std::begin(kUnlockFrame), std::end(kUnlockFrame));
}

}  // namespace ambla::pad

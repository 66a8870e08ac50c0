/*
 * Works on raw UTF-8 bytes without decoding them to code points. Upper-casing and trimming
 * recognise a few two-byte characters by their lead byte, while log escaping asks
 * utf8SequenceLength how much it may copy at each position. No state is shared. trimSpace returns
 * a view into its argument, so the caller's buffer must outlive the result.
 */
#include "common/text.hpp"

namespace ambla {

std::string upperCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'a' && c <= 'z') {
            out += upperAscii(static_cast<char>(c));
        } else if (c == 0xC3 && i + 1 < text.size()) {
            // U+00E0..U+00FE (but U+00F7, the division sign) map to U+00C0..U+00DE.
            unsigned char next = static_cast<unsigned char>(text[i + 1]);
            out += static_cast<char>(c);
            // Both cases share the lead byte 0xC3, so only the second byte moves: é (C3 A9)
            // becomes É (C3 89). ÿ (C3 BF) stays, its capital lying outside this block.
            out += static_cast<char>((next >= 0xA0 && next <= 0xBE && next != 0xB7) ? next - 0x20 : next);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string_view trimSpace(std::string_view text) {
    auto spaceAt = [&](std::size_t i, bool fromEnd) -> std::size_t {
        // Returns the length of the white-space character at i (or ending at i), 0 if none.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        if (!fromEnd && c == 0xC2 && i + 1 < text.size()) {
            unsigned char n = static_cast<unsigned char>(text[i + 1]);
            if (n == 0x85 || n == 0xA0) return 2;
        }
        // Read backwards, the second byte comes first, so the 0xC2 before it must be checked: à
        // (C3 A0) also ends in 0xA0 and must not be cut.
        if (fromEnd && (c == 0x85 || c == 0xA0) && i >= 1 && static_cast<unsigned char>(text[i - 1]) == 0xC2) return 2;
        return 0;
    };
    while (!text.empty()) {
        std::size_t n = spaceAt(0, false);
        if (n == 0) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t n = spaceAt(text.size() - 1, true);
        if (n == 0) break;
        text.remove_suffix(n);
    }
    return text;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts `text` (RFC 3629: no overlong form,
// no surrogate, nothing above U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Narrowed below for four lead bytes: ED A0 80, a surrogate, fails because 0xA0 exceeds 0x9F.
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is malformed; this also keeps the reads below in
    // bounds.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += text[i++];
            continue;
        }
        if (byte >= 0x80) {
            if (std::size_t length = utf8SequenceLength(text.substr(i)); length > 0) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        out += "\\x";
        out += hexDigit(byte >> 4, true);
        out += hexDigit(byte, true);
        // Advances a single byte, so a valid character right after a bad one survives: FF C3 A9
        // gives \xFF, then é.
        ++i;
    }
    return out;
}

}  // namespace ambla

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

}  // namespace ambla

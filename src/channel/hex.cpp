#include "channel/hex.hpp"

#include "common/text.hpp"

namespace ambla {

std::string hexString(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += hexDigit(bytes[i] >> 4);
        out += hexDigit(bytes[i]);
    }
    return out;
}

Expected<std::vector<std::uint8_t>> parseHex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    int pending = -1;  // high digit waiting for its partner
    // Bytes of multi-byte UTF-8 characters are all >= 0x80, so walking bytes skips
    // non-ASCII characters exactly like walking code points.
    for (char c : text) {
        int value = hexDigitValue(c);
        if (value < 0) continue;
        if (pending < 0) {
            pending = value;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(pending << 4 | value));
            pending = -1;
        }
    }
    if (pending >= 0) return Error{"nombre impair de chiffres hexadécimaux"};
    if (bytes.empty()) return Error{"aucun chiffre hexadécimal dans la trame"};
    return bytes;
}

}  // namespace ambla

#include "channel/wire_message.hpp"

#include <cstdint>

namespace ambla {

// RFC 6455, 5.2: the first byte says final fragment (0x80) of a text frame (0x1); the length
// follows in 7 bits, or 126 and 16 bits, or 127 and 64 bits, network order; no mask bit.
WireMessage::WireMessage(std::string_view text) {
    const std::uint64_t size = text.size();
    char header[10];
    header[0] = static_cast<char>(0x81);
    if (size < 126) {
        header[1] = static_cast<char>(size);
        headerSize = 2;
    } else if (size <= 0xFFFF) {
        header[1] = 126;
        header[2] = static_cast<char>(size >> 8);
        header[3] = static_cast<char>(size);
        headerSize = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<char>(size >> (8 * (7 - i)));
        headerSize = 10;
    }
    bytes.reserve(headerSize + text.size());
    bytes.append(header, headerSize);
    bytes.append(text);
}

}  // namespace ambla

// The hex payload reader on any text: never empty on success, an even digit count, and the
// writer's form reads back to the same bytes.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "channel/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = ambla::parseHex(text);
    std::size_t digits = 0;
    for (unsigned char c : text) digits += std::isxdigit(c) ? 1 : 0;
    if (!bytes) {
        if (digits != 0 && digits % 2 == 0) std::abort();  // refused although well formed
        return 0;
    }
    if (bytes->empty() || bytes->size() * 2 != digits) std::abort();
    std::string written = ambla::hexString(*bytes);
    if (written.size() != bytes->size() * 3 - 1) std::abort();
    auto again = ambla::parseHex(written);
    if (!again || *again != *bytes) std::abort();
    return 0;
}

// A browser's WebSocket text message, as the session reader decodes it: decodeInMsg, then the
// hex payload of a write. Neither may crash; a decoded write's bytes must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "channel/hex.hpp"
#include "channel/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = ambla::decodeInMsg(text);
    if (!message) {
        if (message.error().message.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    auto bytes = ambla::parseHex(message->Data);
    if (bytes) {
        if (bytes->empty()) std::abort();
        auto again = ambla::parseHex(ambla::hexString(*bytes));
        if (!again || *again != *bytes) std::abort();
    }
    return 0;
}

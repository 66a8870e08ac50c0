// An outgoing message as every browser receives it: the WebSocket text frame, its header and
// its JSON text, laid out once by whoever publishes it and shared by every session's queue,
// which sends the frame's bytes as they are. Made by the hub, the sessions and the publishers
// of whole messages (walks, the fitness server's driver).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ambla {

class WireMessage {
public:
    explicit WireMessage(std::string_view text);

    // The JSON text alone, as the browser's onmessage gets it.
    std::string_view text() const { return std::string_view(bytes).substr(headerSize); }
    // The whole frame: final, text, unmasked (a server's frames never are), no extension.
    std::string_view frame() const { return bytes; }

private:
    std::string bytes;
    std::size_t headerSize = 0;
};

using EncodedMessage = std::shared_ptr<const WireMessage>;

inline EncodedMessage makeMessage(std::string_view text) {
    return std::make_shared<const WireMessage>(text);
}

}  // namespace ambla

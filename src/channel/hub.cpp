#include "channel/hub.hpp"

#include "channel/hex.hpp"
#include "channel/json.hpp"

namespace ambla {
namespace {

// Encoded once, outside the lock; every queue shares the same immutable bytes.
EncodedMessage encode(OutMsg message) {
    return std::make_shared<const std::string>(encodeOutMsg(message));
}

}  // namespace

void Hub::publishState(const ble::BleState& state) {
    fanOut(encode(OutMsg{"state", state, "", "", ""}));
}

void Hub::publishLog(std::string_view level, std::string_view message) {
    fanOut(encode(OutMsg{"log", std::nullopt, "", std::string(level), std::string(message)}));
}

void Hub::publishFrame(std::span<const std::uint8_t> value) {
    fanOut(encode(OutMsg{"frame", std::nullopt, hexString(value), "", ""}));
}

void Hub::fanOut(const EncodedMessage& message) {
    std::lock_guard lock(mu);
    for (const auto& client : clients) {
        client->offer(message);  // a full queue drops it for that client only
    }
}

void Hub::add(const std::shared_ptr<ClientQueue>& client) {
    std::size_t count = 0;
    {
        std::lock_guard lock(mu);
        clients.insert(client);
        count = clients.size();
    }
    if (watcher) watcher->browserArrived(client->peer(), count);
}

void Hub::remove(const std::shared_ptr<ClientQueue>& client) {
    std::size_t count = 0;
    bool removed = false;
    {
        std::lock_guard lock(mu);
        removed = clients.erase(client) > 0;
        count = clients.size();
    }
    if (watcher && removed) watcher->browserLeft(client->peer(), count);
}

std::size_t Hub::clientCount() {
    std::lock_guard lock(mu);
    return clients.size();
}

}  // namespace ambla

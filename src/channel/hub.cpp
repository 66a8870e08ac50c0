#include "channel/hub.hpp"

#include <optional>

#include "channel/json.hpp"

namespace ambla {

void Hub::broadcast(std::string_view type, const BleState* ble, std::string_view data, std::string_view level,
                    std::string_view message) {
    // Encode once, outside the lock; every queue shares the same immutable bytes.
    OutMsg out{std::string(type), ble ? std::optional<BleState>(*ble) : std::nullopt, std::string(data),
               std::string(level), std::string(message)};
    auto encoded = std::make_shared<const std::string>(encodeOutMsg(out));

    std::lock_guard lock(mu);
    for (const auto& client : clients) {
        client->offer(encoded);  // a full queue drops it for that client only
    }
}

void Hub::add(const std::shared_ptr<ClientQueue>& client) {
    std::lock_guard lock(mu);
    clients.insert(client);
}

void Hub::remove(const std::shared_ptr<ClientQueue>& client) {
    std::lock_guard lock(mu);
    clients.erase(client);
}

std::size_t Hub::clientCount() {
    std::lock_guard lock(mu);
    return clients.size();
}

}  // namespace ambla

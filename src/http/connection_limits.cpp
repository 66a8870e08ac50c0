#include "http/connection_limits.hpp"

namespace ambla::http {

std::shared_ptr<void> ConnectionLimits::admit(const std::string& peer) {
    {
        std::lock_guard lock(mu);
        auto known = byPeer.find(peer);
        std::size_t fromPeer = known == byPeer.end() ? 0 : known->second;
        if (count >= total || fromPeer >= perPeer) return nullptr;
        ++count;
        ++byPeer[peer];
    }
    // The handle keeps the limits alive: a session may end after the server is gone.
    auto self = shared_from_this();
    return std::shared_ptr<void>(self.get(), [self, peer](void*) { self->release(peer); });
}

std::size_t ConnectionLimits::open() {
    std::lock_guard lock(mu);
    return count;
}

void ConnectionLimits::release(const std::string& peer) {
    std::lock_guard lock(mu);
    --count;
    if (auto known = byPeer.find(peer); known != byPeer.end() && --known->second == 0) byPeer.erase(known);
}

}  // namespace ambla::http

#include "http/connection_limits.hpp"

#include <algorithm>

#include "common/memory.hpp"

namespace ambla::http {

std::shared_ptr<void> ConnectionLimits::admit(const std::string& peer) {
    {
        std::lock_guard lock(mu);
        auto known = byPeer.find(peer);
        std::size_t fromPeer = known == byPeer.end() ? 0 : known->second;
        if (count >= total || fromPeer >= perPeer) return nullptr;
        ++count;
        peak = std::max(peak, count);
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
    bool over = false;
    {
        std::lock_guard lock(mu);
        --count;
        if (auto known = byPeer.find(peer); known != byPeer.end() && --known->second == 0) byPeer.erase(known);
        // The owner's own page may stay connected throughout: "over" is down to a handful.
        over = peak >= kBurst && count <= kQuiet;
        if (over) peak = count;
    }
    // Outside the lock: trimming walks the allocator's arenas.
    if (!over) return;
    if (burstOver) {
        burstOver();
    } else {
        returnFreeMemory();
    }
}

}  // namespace ambla::http

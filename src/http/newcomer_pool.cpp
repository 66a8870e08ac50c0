#include "http/newcomer_pool.hpp"

#include <algorithm>
#include <vector>

namespace ambla::http {

NewcomerPool::Place NewcomerPool::enter(const std::string& peer, GiveWay giveWay) {
    std::vector<GiveWay> evicted;  // asked outside the lock
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu);
        auto forget = [&](Order::iterator victim) {
            evicted.push_back(std::move(victim->giveWay));
            if (auto count = byPeer.find(victim->peer); count != byPeer.end() && --count->second == 0)
                byPeer.erase(count);
            byId.erase(victim->id);
            order.erase(victim);
        };
        // Full: the longest waiting of an address holding more than its share goes first, else
        // the longest waiting of all. Below the limit nobody is pushed out, however many one
        // address opens at once (a page loading its files, the owner's own tools).
        if (order.size() >= limits.places) {
            auto overShare = std::find_if(order.begin(), order.end(),
                                          [&](const Waiting& w) { return byPeer[w.peer] > limits.perPeer; });
            forget(overShare != order.end() ? overShare : order.begin());
        }
        id = nextId++;
        order.push_back(Waiting{id, peer, std::move(giveWay)});
        byId.emplace(id, std::prev(order.end()));
        ++byPeer[peer];
    }
    for (auto& ask : evicted) {
        if (ask) ask();
    }
    // The place keeps the pool alive: a connection may end after the server is gone.
    auto self = shared_from_this();
    return Place(self.get(), [self, id](void*) { self->leave(id); });
}

void NewcomerPool::leave(std::uint64_t id) {
    GiveWay dropped;  // destroyed outside the lock: it may hold the last copy of something
    std::lock_guard lock(mu);
    auto found = byId.find(id);
    if (found == byId.end()) return;  // it gave way already
    auto waiting = found->second;
    dropped = std::move(waiting->giveWay);
    if (auto count = byPeer.find(waiting->peer); count != byPeer.end() && --count->second == 0) byPeer.erase(count);
    order.erase(waiting);
    byId.erase(found);
}

std::size_t NewcomerPool::waiting() {
    std::lock_guard lock(mu);
    return order.size();
}

}  // namespace ambla::http

// The room for connections that have not yet shown they belong: accepted, but without a
// complete request, or a WebSocket not yet past pairing. It is bounded; when full, the
// connection that has waited longest gives way to the newcomer (one from an address holding
// more than its small share first), so a stranger holding connections open can delay nobody
// for long. Owned by the server; each connection holds a place while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ambla::http {

class NewcomerPool : public std::enable_shared_from_this<NewcomerPool> {
public:
    struct Limits {
        std::size_t places = 128;  // waiting connections from everyone
        std::size_t perPeer = 8;   // one address's share: beyond it, its own go first
    };
    // Asked to close a connection that must give way; called on the thread of the newcomer's
    // arrival, outside the pool's lock, at most once. It must only hand the close to the
    // connection's own executor.
    using GiveWay = std::function<void()>;

    // A connection's place, left when the last copy goes (the request is complete, the session
    // paired, or the connection ended).
    using Place = std::shared_ptr<void>;

    static std::shared_ptr<NewcomerPool> create(Limits limits) {
        return std::shared_ptr<NewcomerPool>(new NewcomerPool(limits));
    }

    // Always a place: when the pool is full, the one that has waited longest, among the
    // addresses beyond their share if there are any, is asked to give way.
    Place enter(const std::string& peer, GiveWay giveWay);

    std::size_t waiting();

private:
    explicit NewcomerPool(Limits limits) : limits(limits) {}

    struct Waiting {
        std::uint64_t id;
        std::string peer;
        GiveWay giveWay;
    };
    using Order = std::list<Waiting>;  // oldest first
    void leave(std::uint64_t id);

    const Limits limits;
    std::mutex mu;
    Order order;
    std::unordered_map<std::uint64_t, Order::iterator> byId;
    std::unordered_map<std::string, std::size_t> byPeer;  // only addresses with a place
    std::uint64_t nextId = 0;
};

}  // namespace ambla::http

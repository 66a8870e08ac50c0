// The room for connections that have not yet shown they belong: accepted, but without a
// complete request, or a WebSocket not yet past pairing. It is bounded; when full, the
// connection that has waited longest gives way to the newcomer (one from an address holding
// more than its small share first), so a stranger holding connections open can delay nobody
// for long. Owned by the server; each connection has a seat, and holds a place while it waits.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ambla::http {

class NewcomerPool : public std::enable_shared_from_this<NewcomerPool> {
    // An address with seats: how many, and how many of them wait. Kept while it has a seat, so
    // that waiting again allocates nothing; bounded by the connections the server holds.
    struct Share {
        std::size_t seats = 0;
        std::size_t waiting = 0;
    };
    using Shares = std::unordered_map<std::string, Share>;

public:
    struct Limits {
        std::size_t places = 128;  // waiting connections from everyone
        std::size_t perPeer = 8;   // one address's share: beyond it, its own go first
    };
    // Asked to close a connection that must give way; called on the thread of the newcomer's
    // arrival, outside the pool's lock, at most once per wait. It must only hand the close to
    // the connection's own executor.
    using GiveWay = std::function<void()>;

    // One connection's seat, made once when it comes: its address and how to ask it to give way.
    // A kept connection waits again before each of its requests, so entering and leaving the
    // room costs the lock and nothing else (no allocation).
    class Seat : public std::enable_shared_from_this<Seat> {
    public:
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        ~Seat();

    private:
        friend class NewcomerPool;
        Seat(std::shared_ptr<NewcomerPool> pool, Shares::value_type& share, GiveWay giveWay)
            : pool(std::move(pool)), share(share), giveWay(std::move(giveWay)) {}

        const std::shared_ptr<NewcomerPool> pool;  // a connection may end after the server is gone
        Shares::value_type& share;                 // its address's, in the pool (a node: stable)
        const GiveWay giveWay;
        // In the room, oldest first; guarded by the pool's lock.
        Seat* older = nullptr;
        Seat* newer = nullptr;
        bool waiting = false;
    };

    // A wait in the room, left when it goes or is reset (the request is complete, the session
    // paired, or the connection ended). Move-only; `shared` hands it to an owner of its own kind.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        ~Place() { reset(); }
        void reset();
        explicit operator bool() const { return seat != nullptr; }
        // The same wait as a handle of the kind the connection limits give (one allocation).
        std::shared_ptr<void> shared() &&;

    private:
        friend class NewcomerPool;
        explicit Place(std::shared_ptr<Seat> seat) : seat(std::move(seat)) {}
        std::shared_ptr<Seat> seat;
    };

    static std::shared_ptr<NewcomerPool> create(Limits limits) {
        return std::shared_ptr<NewcomerPool>(new NewcomerPool(limits));
    }

    std::shared_ptr<Seat> seat(const std::string& peer, GiveWay giveWay);

    // Always a place: when the room is full, the one that has waited longest, among the
    // addresses beyond their share if there are any, is asked to give way. A seat waits once
    // at a time: entering again while it waits keeps its turn.
    Place enter(const std::shared_ptr<Seat>& seat);

    std::size_t waiting();

private:
    explicit NewcomerPool(Limits limits) : limits(limits) {}

    void leave(Seat& seat);
    void unlinkLocked(Seat& seat);  // with mu held: out of the room
    void forget(Seat& seat);        // the seat's end

    const Limits limits;
    std::mutex mu;
    Seat* oldest = nullptr;
    Seat* newest = nullptr;
    std::size_t inRoom = 0;
    Shares byPeer;  // only addresses with a seat
};

}  // namespace ambla::http

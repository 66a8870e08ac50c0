#include "http/newcomer_pool.hpp"

#include <utility>

namespace ambla::http {

NewcomerPool::Seat::~Seat() {
    pool->forget(*this);
}

NewcomerPool::Place& NewcomerPool::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        reset();
        seat = std::move(other.seat);
    }
    return *this;
}

void NewcomerPool::Place::reset() {
    if (!seat) return;
    seat->pool->leave(*seat);
    seat.reset();
}

std::shared_ptr<void> NewcomerPool::Place::shared() && {
    std::shared_ptr<Seat> held = std::move(seat);
    Seat* raw = held.get();
    return std::shared_ptr<void>(raw, [held = std::move(held)](void*) { held->pool->leave(*held); });
}

std::shared_ptr<NewcomerPool::Seat> NewcomerPool::seat(const std::string& peer, GiveWay giveWay) {
    Shares::value_type* share = nullptr;
    {
        std::lock_guard lock(mu);
        share = &*byPeer.try_emplace(peer).first;
        ++share->second.seats;
    }
    return std::shared_ptr<Seat>(new Seat(shared_from_this(), *share, std::move(giveWay)));
}

NewcomerPool::Place NewcomerPool::enter(const std::shared_ptr<Seat>& seat) {
    std::shared_ptr<Seat> evicted;  // asked outside the lock
    {
        std::lock_guard lock(mu);
        if (!seat->waiting) {
            // Full: the longest waiting of an address holding more than its share goes first, else
            // the longest waiting of all. Below the limit nobody is pushed out, however many one
            // address opens at once (a page loading its files, the owner's own tools).
            if (inRoom >= limits.places && oldest) {
                Seat* victim = oldest;
                for (Seat* s = oldest; s; s = s->newer) {
                    if (s->share.second.waiting > limits.perPeer) {
                        victim = s;
                        break;
                    }
                }
                // A waiting seat is held by its place, which leaves under this lock before it lets
                // the seat go: the seat is still owned here.
                evicted = victim->weak_from_this().lock();
                unlinkLocked(*victim);
            }
            seat->older = newest;
            seat->newer = nullptr;
            (newest ? newest->newer : oldest) = seat.get();
            newest = seat.get();
            seat->waiting = true;
            ++seat->share.second.waiting;
            ++inRoom;
        }
    }
    if (evicted && evicted->giveWay) evicted->giveWay();
    return Place(seat);
}

void NewcomerPool::leave(Seat& seat) {
    std::lock_guard lock(mu);
    if (seat.waiting) unlinkLocked(seat);  // else it gave way already
}

void NewcomerPool::unlinkLocked(Seat& seat) {
    (seat.older ? seat.older->newer : oldest) = seat.newer;
    (seat.newer ? seat.newer->older : newest) = seat.older;
    seat.older = seat.newer = nullptr;
    seat.waiting = false;
    --seat.share.second.waiting;
    --inRoom;
}

void NewcomerPool::forget(Seat& seat) {
    std::lock_guard lock(mu);
    if (seat.waiting) unlinkLocked(seat);
    if (--seat.share.second.seats == 0) byPeer.erase(byPeer.find(seat.share.first));
}

std::size_t NewcomerPool::waiting() {
    std::lock_guard lock(mu);
    return inRoom;
}

}  // namespace ambla::http

// The room for connections that have not shown they belong: always a place for a newcomer,
// the one that waited longest giving way, and no address holding more than its share.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/newcomer_pool.hpp"

namespace ambla::http {
namespace {

TEST(NewcomerPool, TheLongestWaitingGivesWayThoseBeyondTheirShareFirst) {
    auto pool = NewcomerPool::create({.places = 4, .perPeer = 2});
    std::vector<std::string> gaveWay;
    std::map<std::string, NewcomerPool::Place> places;
    auto enter = [&](const std::string& name, const std::string& peer) {
        places[name] = pool->enter(pool->seat(peer, [&gaveWay, name] { gaveWay.push_back(name); }));
    };
    struct Step {
        const char* name;
        const char* peer;
        std::vector<std::string> gaveWayAfter;
    };
    const Step steps[] = {
        {"a1", "10.0.0.1", {}},
        {"a2", "10.0.0.1", {}},
        {"a3", "10.0.0.1", {}},  // beyond its share, but there is room: nobody goes
        {"b1", "10.0.0.2", {}},
        {"c1", "10.0.0.3", {"a1"}},           // full: the address beyond its share gives way first
        {"phone", "10.0.0.4", {"a1", "a2"}},  // nobody beyond a share: the longest waiting goes
    };
    for (const auto& step : steps) {
        enter(step.name, step.peer);
        EXPECT_EQ(gaveWay, step.gaveWayAfter) << step.name;
        EXPECT_LE(pool->waiting(), 4u);
    }
    // A connection that proves itself leaves: the next one takes its place without a victim.
    places.erase("b1");
    EXPECT_EQ(pool->waiting(), 3u);
    enter("owner", "127.0.0.1");
    EXPECT_EQ(gaveWay, (std::vector<std::string>{"a1", "a2"}));
    // A place that gave way and then ends leaves nothing behind and frees nobody else's.
    places.erase("a1");
    places.erase("a2");
    EXPECT_EQ(pool->waiting(), 4u);
    places.clear();
    EXPECT_EQ(pool->waiting(), 0u);
}

// A kept connection waits again before each request, with the seat it came with: it goes to the
// back of the room each time, and only its present wait counts against its address's share.
TEST(NewcomerPool, ASeatWaitsAgainAtTheBackAndCountsOnlyWhileItWaits) {
    auto pool = NewcomerPool::create({.places = 3, .perPeer = 1});
    std::vector<std::string> gaveWay;
    auto seatOf = [&](const std::string& name, const std::string& peer) {
        return pool->seat(peer, [&gaveWay, name] { gaveWay.push_back(name); });
    };
    auto kept = seatOf("kept", "10.0.0.1");
    auto other = seatOf("other", "10.0.0.1");
    auto third = seatOf("third", "10.0.0.2");
    auto keptWait = pool->enter(kept);
    auto otherWait = pool->enter(other);  // 10.0.0.1 now beyond its share of one
    keptWait.reset();                     // its request is complete: back within the share
    keptWait = pool->enter(kept);         // its next request: the newest in the room
    EXPECT_EQ(pool->waiting(), 2u);
    auto thirdWait = pool->enter(third);
    auto fourth = seatOf("fourth", "10.0.0.3");
    auto fourthWait = pool->enter(fourth);  // full: the oldest beyond its share is "other"
    EXPECT_EQ(gaveWay, std::vector<std::string>{"other"});
    otherWait.reset();  // the place that gave way ends: it frees nobody else's
    EXPECT_EQ(pool->waiting(), 3u);
    // Entering while it waits keeps its turn and takes no second place.
    auto again = pool->enter(fourth);
    EXPECT_EQ(pool->waiting(), 3u);
    EXPECT_EQ(gaveWay, std::vector<std::string>{"other"});
}

TEST(NewcomerPool, APlaceMayOutliveThePoolsOwnerAndItsSeat) {
    auto pool = NewcomerPool::create({});
    auto place = pool->enter(pool->seat("10.0.0.1", [] {}));
    auto shared = pool->enter(pool->seat("10.0.0.2", [] {})).shared();
    EXPECT_EQ(pool->waiting(), 2u);
    std::weak_ptr<NewcomerPool> watch = pool;
    pool.reset();
    place.reset();  // leaves a pool only the places still held
    EXPECT_FALSE(watch.expired());
    shared.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ambla::http

#include "channel/hub.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "channel/hex.hpp"
#include "channel/json.hpp"

namespace ambla {
namespace {

// Encoded once, outside the lock; every queue shares the same immutable bytes.
EncodedMessage encode(OutMsg message) {
    return makeMessage(encodeOutMsg(message));
}

template <typename Targets>
void offerToEach(const Targets& targets, const EncodedMessage& message) {
    for (const auto& weak : targets) {
        if (auto client = weak.lock()) client->offer(message);  // a full queue drops it for that client only
    }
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

void Hub::publishWalk(EncodedMessage message) {
    {
        std::lock_guard lock(mu);
        walk = message;
    }
    fanOut(message);
}

EncodedMessage Hub::walkMessage() {
    std::lock_guard lock(mu);
    return walk;
}

void Hub::fanOut(const EncodedMessage& message) {
    // The list is taken under the lock and offered to outside it: a client that ends meanwhile
    // simply fails to lock, and its destructor (which leaves the hub) never runs under mu.
    std::shared_ptr<const Targets> current;
    {
        std::lock_guard lock(mu);
        if (!targets) {
            std::vector<const Member*> members;
            members.reserve(clients.size());
            for (const auto& [key, member] : clients) members.push_back(&member);
            std::sort(members.begin(), members.end(),
                      [](const Member* a, const Member* b) { return a->order < b->order; });
            auto fresh = std::make_shared<Targets>();
            fresh->reserve(members.size());
            for (const Member* member : members) fresh->push_back(member->client);
            targets = std::move(fresh);
        }
        current = targets;
    }
    if (current->empty()) return;
    // One job per message on the sessions' strand, whatever the number of browsers: there each
    // session sends it at once when it has nothing being written. The list taken now is the
    // one served, so a session that joins later is not sent what was published before it.
    if (!onSessionsStrand() &&
        handToSessions([current, message] { offerToEach(*current, message); }))
        return;
    offerToEach(*current, message);
}

bool Hub::onSessionsStrand() {
    std::lock_guard lock(handoverLock);
    return strand && strand->running_in_this_thread();
}

bool Hub::handToSessions(std::function<void()> job) {
    std::optional<FanOutStrand> postOn;
    {
        std::lock_guard lock(handoverLock);
        if (!strand) return false;
        handedOver.push_back(std::move(job));
        if (!runPosted) {
            runPosted = true;
            postOn = strand;
        }
    }
    // Posted outside the lock: the strand and the scheduler take locks of their own.
    if (postOn) boost::asio::post(*postOn, [this] { runHandedOver(); });
    return true;
}

void Hub::runHandedOver() {
    // A few rounds: what arrives while one runs is taken by the next without a wake, and the
    // strand's other work still gets its turn under a steady stream.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(handoverLock);
            if (handedOver.empty()) {
                runPosted = false;
                return;
            }
            jobs.swap(handedOver);
        }
        for (auto& job : jobs) job();
    }
    std::optional<FanOutStrand> postOn;
    {
        std::lock_guard lock(handoverLock);
        postOn = strand;  // runPosted stays: this run goes on in a later turn
        if (!postOn) runPosted = false;
    }
    if (postOn) boost::asio::post(*postOn, [this] { runHandedOver(); });
}

void Hub::fanOutOn(std::optional<FanOutStrand> given) {
    std::vector<std::function<void()>> left;
    std::optional<FanOutStrand> stopped;
    {
        std::lock_guard lock(handoverLock);
        if (!given && strand && !handedOver.empty()) {
            left.swap(handedOver);
            stopped = strand;
        }
        strand = std::move(given);
        runPosted = false;
    }
    // As a job handed to the strand just before its pool stopped: kept there, never run.
    if (stopped) boost::asio::post(*stopped, [left = std::move(left)]() mutable {
        for (auto& job : left) job();
    });
}

void Hub::join(const std::shared_ptr<ClientQueue>& client) {
    // The address is read now: a session that leaves from its destructor can no longer tell it.
    std::string peer = client->peer();
    std::size_t count = 0;
    std::shared_ptr<const Targets> stale;  // let go outside the lock
    {
        std::lock_guard lock(mu);
        clients.insert_or_assign(client.get(), Member{client, peer, joins++});
        count = clients.size();
        stale = std::move(targets);
    }
    if (watcher) watcher->browserArrived(peer, count);
}

void Hub::leave(const ClientQueue* client) {
    std::string peer;
    std::size_t count = 0;
    bool left = false;
    std::shared_ptr<const Targets> stale;
    {
        std::lock_guard lock(mu);
        if (auto found = clients.find(client); found != clients.end()) {
            peer = std::move(found->second.peer);
            clients.erase(found);
            left = true;
            stale = std::move(targets);
        }
        count = clients.size();
    }
    if (watcher && left) watcher->browserLeft(peer, count);
}

std::size_t Hub::clientCount() {
    std::lock_guard lock(mu);
    return clients.size();
}

}  // namespace ambla

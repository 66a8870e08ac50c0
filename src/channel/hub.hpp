// The single fan-out point: every outgoing message is encoded once and offered to each
// registered browser's queue without ever waiting. Fed by the link manager; sessions join it.
// While the server runs, a fan-out is one job on the WebSocket sessions' strand, which offers
// the message to every session there; without one (tests), it runs on the publisher's thread.
// Jobs that other threads hand to the strand (fan-outs, a write's outcome) are gathered, so
// that what arrives while a run of them waits or runs costs no further wake of a pool thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "ble/link.hpp"
#include "channel/wire_message.hpp"

namespace ambla {

// A browser's outgoing queue (128 messages); offer never waits and says whether it took it
// (or handed it to the browser's strand, which may still drop it when the queue is full).
class ClientQueue {
public:
    virtual ~ClientQueue() = default;
    virtual bool offer(EncodedMessage message) = 0;
    // The browser's address as the log shows it; empty where there is none (tests).
    virtual std::string peer() const { return {}; }
};

// Told when a browser's session joins or leaves the hub, with the browser's address and the
// number of sessions after the change (the -v console). Called outside the hub's lock.
class BrowserWatcher {
public:
    virtual ~BrowserWatcher() = default;
    virtual void browserArrived(std::string_view peer, std::size_t count) = 0;
    virtual void browserLeft(std::string_view peer, std::size_t count) = 0;
};

class Hub final : public ble::LinkEvents {
public:
    void publishState(const ble::BleState& state) override;
    void publishLog(std::string_view level, std::string_view message) override;
    // Hex-encoded here, once for every browser.
    void publishFrame(std::span<const std::uint8_t> value) override;

    // The walk message: fanned out, and kept for the sessions that join later.
    void publishWalk(EncodedMessage message);
    // Any message, fanned out as it is.
    void publishMessage(EncodedMessage message) { fanOut(message); }
    EncodedMessage walkMessage();

    // The hub holds no client alive: a client joins once and leaves from its destructor.
    void join(const std::shared_ptr<ClientQueue>& client);
    void leave(const ClientQueue* client);
    std::size_t clientCount();

    BrowserWatcher* watcher = nullptr;  // set once at start-up, before any session; none unless -v

    // Where fan-outs run: the WebSocket sessions' strand, given by the server when it starts
    // serving and taken back (nothing) once its pool has stopped; the jobs handed over and not
    // yet run then go to the stopped strand, which never runs them.
    using FanOutStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
    void fanOutOn(std::optional<FanOutStrand> strand);

    // Runs `job` on the sessions' strand, in turn with the fan-outs and jobs handed over before
    // it, never on the calling thread; false (and nothing kept) when the hub has no strand. A
    // run of them is posted only when none waits or runs: a write's answering frame and its
    // outcome, handed over one after the other by the link's worker, wake one pool thread.
    bool handToSessions(std::function<void()> job);

private:
    void fanOut(const EncodedMessage& message);
    bool onSessionsStrand();
    // On the strand: the jobs handed over, until none is left or a few rounds have run.
    void runHandedOver();

    using Targets = std::vector<std::weak_ptr<ClientQueue>>;

    std::mutex mu;
    struct Member {
        std::weak_ptr<ClientQueue> client;
        std::string peer;     // for the -v console's departure line
        std::uint64_t order;  // when it joined: the fan-out serves the oldest first
    };
    std::unordered_map<const ClientQueue*, Member> clients;
    std::uint64_t joins = 0;
    // The clients in the order they joined, as a list that fan-outs share: built by the first
    // fan-out after a join or a leave, which drop it, so that a steady set costs no copy per
    // message.
    std::shared_ptr<const Targets> targets;
    EncodedMessage walk;  // the latest walk message

    std::mutex handoverLock;  // the strand and the jobs handed to it; never held with mu
    std::optional<FanOutStrand> strand;
    std::vector<std::function<void()>> handedOver;
    bool runPosted = false;  // a run of the jobs handed over waits or runs on the strand
};

}  // namespace ambla

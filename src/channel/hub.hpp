// The single fan-out point: every outgoing message is encoded once and offered to each
// registered browser's queue without ever waiting. Fed by the link manager and the sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ble/link.hpp"

namespace ambla {

using EncodedMessage = std::shared_ptr<const std::string>;

// A browser's outgoing queue (128 messages); offer never waits and says whether it took it.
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

    void add(const std::shared_ptr<ClientQueue>& client);
    void remove(const std::shared_ptr<ClientQueue>& client);
    std::size_t clientCount();

    BrowserWatcher* watcher = nullptr;  // set once at start-up, before any session; none unless -v

private:
    void fanOut(const EncodedMessage& message);

    std::mutex mu;
    std::unordered_set<std::shared_ptr<ClientQueue>> clients;
};

}  // namespace ambla

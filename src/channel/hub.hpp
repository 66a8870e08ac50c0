// The single fan-out point: every outgoing message is encoded once and offered to each
// registered browser's queue without ever waiting. Called by the link manager and the sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "channel/records.hpp"
#include "common/expected.hpp"

namespace ambla {

using EncodedMessage = std::shared_ptr<const std::string>;

// A browser's outgoing queue (128 messages); offer never waits and says whether it took it.
class ClientQueue {
public:
    virtual ~ClientQueue() = default;
    virtual bool offer(EncodedMessage message) = 0;
};

// What the hub and its sessions need of the link manager.
class LinkControl {
public:
    virtual ~LinkControl() = default;
    virtual BleState Info() = 0;
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual Status Write(std::span<const std::uint8_t> data) = 0;
};

// Where the link manager publishes; the hub is the real one, tests may record.
class Broadcaster {
public:
    virtual ~Broadcaster() = default;
    virtual void broadcast(std::string_view type, const BleState* ble, std::string_view data, std::string_view level,
                           std::string_view message) = 0;
};

class Hub final : public Broadcaster {
public:
    void broadcast(std::string_view type, const BleState* ble, std::string_view data, std::string_view level,
                   std::string_view message) override;

    void add(const std::shared_ptr<ClientQueue>& client);
    void remove(const std::shared_ptr<ClientQueue>& client);
    std::size_t clientCount();

    // Set once at start-up, right after the link manager exists; read-only afterwards.
    LinkControl* ble = nullptr;

private:
    std::mutex mu;
    std::unordered_set<std::shared_ptr<ClientQueue>> clients;
};

}  // namespace ambla

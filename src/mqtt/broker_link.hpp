// The connection to an MQTT broker, on libmosquitto: connects with a last will, keeps trying
// with a growing delay while the broker is unreachable or refuses, and hands received messages
// on. Owns one thread (libmosquitto's network loop for this connection), ended by stop().
// Used by the Home Assistant publisher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/expected.hpp"
#include "mqtt/broker_address.hpp"
#include "mqtt/discovery.hpp"

struct mosquitto;
struct mosquitto_message;

namespace ambla::mqtt {

struct BrokerSettings {
    BrokerAddress address;
    std::string caFile;  // mqtts:// only; empty: the system's certificate authorities
    std::string clientId;
    Message will;        // sent by the broker when the bridge vanishes without a word
    std::vector<std::string> subscriptions;
};

struct BrokerHandlers {
    // After every (re)connection, on the link's thread: publish what the broker should hold.
    std::function<void()> connected;
    // A message on a subscribed topic, on the link's thread. Must not block.
    std::function<void(std::string_view topic, std::string_view payload)> received;
    // One French line when the situation changes (reached, unreachable, refused), never one per try.
    std::function<void(std::string_view line)> log;
};

class BrokerLink {
public:
    BrokerLink(BrokerSettings settings, BrokerHandlers handlers);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Sets up the client and starts its thread; an error for settings the library refuses
    // (a CA file it cannot read, say). Connecting itself is tried in the background.
    Expected<bool> start();
    // Queues a message; thread-safe. Dropped while not connected: what the broker must hold is
    // published again by `connected`.
    void publish(const Message& message);
    bool isConnected() const { return connected_.load(); }
    // Publishes `last` (when given) and waits up to `bound` for the broker to take it, then
    // disconnects cleanly and joins the thread. Idempotent.
    void stop(const Message* last = nullptr, std::chrono::milliseconds bound = std::chrono::milliseconds(1500));

private:
    enum class Trouble { None, Unreachable, Refused };
    void run();
    void report(Trouble trouble, std::string_view detail);
    void waitBeforeRetry(std::chrono::seconds delay);
    static void onConnect(mosquitto*, void* self, int code);
    static void onDisconnect(mosquitto*, void* self, int code);
    static void onMessage(mosquitto*, void* self, const ::mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int messageId);

    BrokerSettings settings_;
    BrokerHandlers handlers_;
    mosquitto* client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<int> refusedCode_{0};  // CONNACK code of the last refusal
    Trouble reported_ = Trouble::None;  // touched on the link's thread only
    std::mutex waitLock_;               // guards the retry wait and the acknowledged ids
    std::condition_variable wake_;
    std::vector<int> acknowledged_;     // ids of QoS 1 messages the broker took, the latest 64
};

}  // namespace ambla::mqtt

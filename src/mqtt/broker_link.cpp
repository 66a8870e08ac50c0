/*
 * Keeps one libmosquitto client connected from a thread of its own. start() configures the client
 * and launches run(), which connects, drives the network loop and waits between tries; the
 * library's callbacks are called from inside that loop, so they and the handlers they invoke run
 * on the same thread. publish() and stop() come from other threads and meet it through the
 * atomics, and through waitLock_ with wake_ for acknowledgements. The callbacks get this object as
 * a raw pointer, so it has to stay in place until the thread is joined.
 */
#include "mqtt/broker_link.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ambla::mqtt {
namespace {

// The longest silence, in seconds, that the client lets pass before it pings the broker.
constexpr int keepAliveSeconds = 30;
constexpr std::chrono::seconds firstRetry{1};
constexpr std::chrono::seconds longestRetry{60};

// libmosquitto's process-wide set-up, done once, before the first client.
void initialiseLibrary() {
    // A function-local static is initialised once even if several threads arrive together.
    static const int once = [] { return mosquitto_lib_init(); }();
    (void)once;
}

std::string refusalText(int code) {
    // These are the return codes of an MQTT 3.1.1 CONNACK; one without a text of its own, such as
    // 1, is shown as a number.
    switch (code) {
        case 4:
        case 5:
            return "identifiants refusés (utilisateur ou mot de passe)";
        case 2:
            return "identifiant de client refusé";
        case 3:
            return "service indisponible";
        default:
            return "connexion refusée (code " + std::to_string(code) + ")";
    }
}

std::string failureText(int code) {
    // MOSQ_ERR_ERRNO only says that the cause is in errno, so this has to run before another call
    // can overwrite it.
    if (code == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(code);
}

}  // namespace

BrokerLink::BrokerLink(BrokerSettings settings, BrokerHandlers handlers)
    : settings_(std::move(settings)), handlers_(std::move(handlers)) {}

BrokerLink::~BrokerLink() {
    // The thread uses client_, so it is joined before the client is destroyed. When start() failed
    // halfway there is no thread, stop() returns at once and the client is still freed.
    stop(nullptr, std::chrono::milliseconds(0));
    if (client_) mosquitto_destroy(client_);
}

Expected<bool> BrokerLink::start() {
    initialiseLibrary();
    // The `true` asks for a clean session: the broker keeps no subscriptions between connections,
    // which is why onConnect() subscribes each time. `this` comes back as `self` in the callbacks.
    client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (!client_) return Error{"MQTT : client impossible à créer"};
    // This object runs the network loop on its own thread and publishes from others.
    mosquitto_threaded_set(client_, true);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    const auto& address = settings_.address;
    // Credentials, will and TLS settings take effect when connecting, so all of them are set
    // before the thread starts.
    if (!address.user.empty()) {
        const char* password = address.password.empty() ? nullptr : address.password.c_str();
        if (mosquitto_username_pw_set(client_, address.user.c_str(), password) != MOSQ_ERR_SUCCESS) {
            return Error{"MQTT : identifiants refusés par la bibliothèque"};
        }
    }
    const auto& will = settings_.will;
    if (!will.topic.empty() &&
        mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(), 1,
                           will.retain) != MOSQ_ERR_SUCCESS) {
        return Error{"MQTT : dernière volonté refusée par la bibliothèque"};
    }
    if (address.tls) {
        // Exactly one of the two is non-null: the configured file, or else the system's
        // certificate directory.
        const char* caFile = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
        const char* caPath = settings_.caFile.empty() ? "/etc/ssl/certs" : nullptr;
        int code = mosquitto_tls_set(client_, caFile, caPath, nullptr, nullptr, nullptr);
        if (code != MOSQ_ERR_SUCCESS) {
            return Error{"MQTT : certificats d'autorité illisibles (" +
                         (settings_.caFile.empty() ? std::string("/etc/ssl/certs") : settings_.caFile) + ")"};
        }
    }
    mosquitto_connect_callback_set(client_, &BrokerLink::onConnect);
    mosquitto_disconnect_callback_set(client_, &BrokerLink::onDisconnect);
    mosquitto_message_callback_set(client_, &BrokerLink::onMessage);
    mosquitto_publish_callback_set(client_, &BrokerLink::onPublish);
    // Started last, once the callbacks are in place, so that no event of the first connection is
    // missed.
    thread_ = std::thread([this] { run(); });
    return true;
}

void BrokerLink::run() {
    auto delay = firstRetry;
    bool started = false;
    while (!stopping_) {
        // The first pass hands over host, port and keep-alive; later ones reuse what the client
        // stored then.
        int code = started ? mosquitto_reconnect_async(client_)
                           : mosquitto_connect_async(client_, settings_.address.host.c_str(), settings_.address.port,
                                                     keepAliveSeconds);
        started = true;
        if (code != MOSQ_ERR_SUCCESS) {
            report(Trouble::Unreachable, failureText(code));
            waitBeforeRetry(delay);
            // Successive failures wait 1, 2, 4, 8, 16 and 32 seconds, then 60, because 64 is
            // capped.
            delay = std::min(delay * 2, longestRetry);
            continue;
        }
        // The loop returns on a network error or a disconnection; a short timeout lets stop() end it.
        while (!stopping_) {
            // Waits at most 250 ms for network activity, so stopping_ is looked at again several
            // times a second even on a silent connection.
            code = mosquitto_loop(client_, 250, 1);
            if (code != MOSQ_ERR_SUCCESS) break;
        }
        bool wasConnected = connected_.exchange(false);
        if (stopping_) break;
        if (wasConnected) {
            delay = firstRetry;  // a working connection that dropped: try again soon
        } else if (int refused = refusedCode_.exchange(0); refused != 0) {
            report(Trouble::Refused, refusalText(refused));
        } else {
            report(Trouble::Unreachable, failureText(code));
        }
        waitBeforeRetry(delay);
        delay = std::min(delay * 2, longestRetry);
    }
}

void BrokerLink::report(Trouble trouble, std::string_view detail) {
    // A broker that stays unreachable for twenty tries gives one line, with the detail of the
    // first. A later success differs from Unreachable and so gives the "connecté" line. Called
    // from run() and onConnect(), both on the link's thread, so reported_ needs no lock.
    if (trouble == reported_) return;
    reported_ = trouble;
    if (!handlers_.log) return;
    const std::string where = settings_.address.display();
    switch (trouble) {
        case Trouble::None:
            handlers_.log("MQTT : connecté à " + where);
            break;
        case Trouble::Unreachable:
            handlers_.log("MQTT : broker injoignable à " + where + " (" + std::string(detail) +
                          ") ; nouvel essai en arrière-plan");
            break;
        case Trouble::Refused:
            handlers_.log("MQTT : " + where + " refuse la connexion : " + std::string(detail) +
                          " ; nouvel essai en arrière-plan");
            break;
    }
}

void BrokerLink::waitBeforeRetry(std::chrono::seconds delay) {
    std::unique_lock lock(waitLock_);
    // The predicate keeps a spurious wake-up from shortening the delay.
    wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void BrokerLink::onConnect(mosquitto* client, void* self, int code) {
    auto* link = static_cast<BrokerLink*>(self);
    if (code != 0) {
        link->refusedCode_ = code;
        // The broker said no: leave the loop so that run() reports it and waits.
        mosquitto_disconnect(client);
        return;
    }
    // Set before the handler is called: publish() drops everything while this is false, including
    // what `connected` wants to send.
    link->connected_ = true;
    link->report(Trouble::None, "");
    for (const auto& topic : link->settings_.subscriptions) {
        mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
    }
    if (link->handlers_.connected) link->handlers_.connected();
}

void BrokerLink::onDisconnect(mosquitto*, void* self, int) {
    static_cast<BrokerLink*>(self)->connected_ = false;
}

void BrokerLink::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* link = static_cast<BrokerLink*>(self);
    // The topic and payload belong to the library and are valid only during this callback; a
    // handler that needs them later has to copy them. An empty message may have a null payload,
    // which becomes a view of length 0.
    if (!link->handlers_.received || !message->topic) return;
    std::string_view payload(static_cast<const char*>(message->payload),
                             message->payload ? static_cast<std::size_t>(message->payloadlen) : 0);
    link->handlers_.received(message->topic, payload);
}

void BrokerLink::onPublish(mosquitto*, void* self, int messageId) {
    auto* link = static_cast<BrokerLink*>(self);
    {
        // Remembered whether or not stop() already knows the id: the acknowledgement can come
        // back before mosquitto_publish has returned it.
        std::lock_guard lock(link->waitLock_);
        link->acknowledged_.push_back(messageId);
        // Every QoS 1 message ends up here, not just the one stop() waits for, so the oldest ids
        // are dropped to keep the list bounded.
        if (link->acknowledged_.size() > 64) link->acknowledged_.erase(link->acknowledged_.begin());
    }
    link->wake_.notify_all();
}

void BrokerLink::publish(const Message& message) {
    // client_ is null until start() has created it. Past this test the library queues the message
    // at QoS 1, and its result is not passed on to the caller.
    if (!client_ || !connected_) return;
    mosquitto_publish(client_, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                      message.payload.data(), 1, message.retain);
}

void BrokerLink::stop(const Message* last, std::chrono::milliseconds bound) {
    // Covers a link that was never started as well as a second call. Must not be called from a
    // handler: those run on the very thread that is joined below.
    if (!thread_.joinable()) return;
    if (last && connected_) {
        int messageId = 0;
        if (mosquitto_publish(client_, &messageId, last->topic.c_str(), static_cast<int>(last->payload.size()),
                              last->payload.data(), 1, last->retain) == MOSQ_ERR_SUCCESS) {
            std::unique_lock lock(waitLock_);
            // The predicate is tested before the first wait, so an acknowledgement that arrived
            // before the lock was taken counts too. If none comes, for instance because the
            // connection drops, the bound ends the wait and shutdown goes on.
            wake_.wait_for(lock, bound, [&] {
                return std::find(acknowledged_.begin(), acknowledged_.end(), messageId) != acknowledged_.end();
            });
        }
    }
    // Set before disconnecting, so that run() leaves its loop when the connection ends instead of
    // trying again.
    stopping_ = true;
    wake_.notify_all();
    // A clean DISCONNECT: the broker drops the will, the last message said goodbye already.
    mosquitto_disconnect(client_);
    thread_.join();
}

}  // namespace ambla::mqtt

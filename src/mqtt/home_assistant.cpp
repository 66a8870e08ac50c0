/*
 * Mirrors the treadmill's situation to Home Assistant and turns messages from there into calls on
 * commands_. The setters store the new value under lock_, then publishState() builds one JSON
 * document from everything stored and decides whether it goes out. Connection and message events
 * arrive on the link's thread while the setters may run on others, so shared members are read or
 * copied under lock_ and publishing happens after it is released. What is dropped while offline is
 * made good by onConnected(), which publishes the whole picture again.
 */
#include "mqtt/home_assistant.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>

#include "common/text.hpp"

namespace ambla::mqtt {
namespace json = boost::json;

namespace {

// The least time between two state documents when the change is not urgent.
constexpr auto stateInterval = std::chrono::milliseconds(1000);
constexpr std::size_t longestCommand = 32;

// Rounds to a multiple of unit, which must not be 0: 3.26 with 0.1 is 32.6, then 33, then about
// 3.3. In the state document it also hides changes smaller than the unit, so they cause no new
// message.
double rounded(double value, double unit) {
    return std::round(value / unit) * unit;
}

// A command's text as it may be shown in the log: short, printable ASCII only.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, longestCommand)) {
        // Works byte by byte, so an accented letter in UTF-8 shows as two question marks.
        out += (c >= ' ' && c < 127) ? c : '?';
    }
    if (text.size() > longestCommand) out += "…";
    return out;
}

std::optional<double> parseSpeed(std::string_view text) {
    text = trimSpace(text);
    double value = 0;
    auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number, so "3,5" is refused at the comma. from_chars also reads
    // "inf" and "nan", which the last test rejects.
    if (fault != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

HomeAssistant::HomeAssistant(BrokerSettings broker, std::string bridgeId, std::string bridgeVersion,
                             CommandSink& commands, std::function<void(std::string_view)> log)
    : bridgeId_(std::move(bridgeId)),
      bridgeVersion_(std::move(bridgeVersion)),
      bridgeStatusTopic_(bridgeStatusTopic(bridgeId_)),
      commands_(commands),
      log_(std::move(log)) {
    // Replaces any will or subscriptions the caller had set. The will uses the same topic and word
    // as the goodbye in stop(), so a crash and a normal end look alike to Home Assistant.
    broker.will = {bridgeStatusTopic_, "offline", true};
    broker.subscriptions = {std::string(homeAssistantStatusTopic), "ambla/+/command", "ambla/+/speed/set"};
    if (broker.clientId.empty()) broker.clientId = bridgeId_;
    BrokerHandlers handlers;
    // The handlers capture `this` and run on the link's thread, so this object must stay in place
    // until stop() has joined that thread.
    handlers.connected = [this] { onConnected(); };
    handlers.received = [this](std::string_view topic, std::string_view payload) { onMessage(topic, payload); };
    handlers.log = log_;
    broker_ = std::make_unique<BrokerLink>(std::move(broker), std::move(handlers));
}

HomeAssistant::~HomeAssistant() {
    stop();
}

Expected<bool> HomeAssistant::start() {
    return broker_->start();
}

void HomeAssistant::stop() {
    std::optional<TreadmillIdentity> treadmill;
    {
        std::lock_guard guard(lock_);
        // Copied so that the lock is free again before anything is published.
        treadmill = treadmill_;
    }
    // Goes first, because the link takes no more messages after broker_->stop(). The goodbye is
    // needed as well: after a clean disconnect the broker does not send the will.
    if (treadmill) broker_->publish({treadmillStatusTopic(treadmill->id), "offline", true});
    Message goodbye{bridgeStatusTopic_, "offline", true};
    broker_->stop(&goodbye);
}

void HomeAssistant::onConnected() {
    std::optional<TreadmillIdentity> treadmill;
    {
        std::lock_guard guard(lock_);
        treadmill = treadmill_;
        // Forgetting the last document makes publishState() send it even if nothing has changed,
        // since an earlier one may have been dropped while offline.
        lastPublished_.clear();
    }
    broker_->publish({bridgeStatusTopic_, "online", true});
    if (treadmill) {
        for (const auto& message : discoveryMessages(*treadmill)) broker_->publish(message);
        broker_->publish({treadmillStatusTopic(treadmill->id), "online", true});
    }
    publishState(true);
}

void HomeAssistant::treadmill(std::optional<TreadmillIdentity> identity) {
    std::optional<TreadmillIdentity> previous;
    {
        std::lock_guard guard(lock_);
        previous = treadmill_;
        // The bridge's own id and version replace whatever the caller filled in.
        if (identity) identity->bridgeId = bridgeId_, identity->bridgeVersion = bridgeVersion_;
        treadmill_ = identity;
    }
    // The old treadmill goes offline when it leaves or when another takes its place. With the same
    // id nothing is sent here, so its entities do not flicker.
    if (previous && (!identity || previous->id != identity->id)) {
        broker_->publish({treadmillStatusTopic(previous->id), "offline", true});
    }
    if (identity) {
        for (const auto& message : discoveryMessages(*identity)) broker_->publish(message);
        broker_->publish({treadmillStatusTopic(identity->id), "online", true});
    }
    publishState(true);
}

void HomeAssistant::link(std::string_view state) {
    {
        std::lock_guard guard(lock_);
        if (link_ == state) return;
        link_ = std::string(state);
    }
    // Called after the block because publishState() takes lock_ itself.
    publishState(true);
}

void HomeAssistant::figures(const TreadmillFigures& figures) {
    bool beltChanged = false;
    {
        std::lock_guard guard(lock_);
        if (figures_ == figures) return;
        beltChanged = figures_.belt != figures.belt;
        figures_ = figures;
    }
    // A start or a stop shows at once; the running figures at most about once a second.
    publishState(beltChanged);
}

void HomeAssistant::day(const DayFigures& day) {
    {
        std::lock_guard guard(lock_);
        if (day_ == day) return;
        day_ = day;
    }
    // A change held back by the interval stays in day_ and is part of the next document that goes
    // out.
    publishState(false);
}

// Takes no lock itself: the caller has to hold lock_. Each key is read by a value template in the
// discovery configurations, so a renamed key has to change there too.
std::string HomeAssistant::stateDocument() const {
    json::object state;
    state["speed"] = rounded(figures_.speedKmh, 0.1);
    state["distance"] = rounded(figures_.distanceKm, 0.001);
    state["steps"] = figures_.steps;
    state["energy"] = rounded(figures_.kcal, 1);
    state["walk_time"] = figures_.walkSeconds;
    state["belt"] = figures_.belt;
    state["link"] = link_;
    state["target_speed"] = rounded(figures_.targetKmh, 0.1);
    state["today_distance"] = rounded(day_.distanceKm, 0.001);
    state["today_steps"] = day_.steps;
    state["today_minutes"] = day_.minutes;
    state["goal"] = rounded(day_.goalPercent, 1);
    return json::serialize(state);
}

void HomeAssistant::publishState(bool force) {
    Message message;
    {
        std::lock_guard guard(lock_);
        if (!treadmill_) return;
        auto now = std::chrono::steady_clock::now();
        std::string document = stateDocument();
        if (document == lastPublished_) return;
        // After a document at 0 ms, an unforced change at 400 ms is held back and one at 1000 ms
        // goes out. Forced documents restart the interval too.
        if (!force && now - lastPublishTime_ < stateInterval) return;
        // Noted before sending, and even if the link then drops the message.
        lastPublished_ = document;
        lastPublishTime_ = now;
        message = {stateTopic(treadmill_->id), std::move(document), true};
    }
    broker_->publish(message);
}

void HomeAssistant::onMessage(std::string_view topic, std::string_view payload) {
    if (topic == homeAssistantStatusTopic) {
        // Home Assistant came back: it wants the discovery and the states again.
        if (payload == "online") onConnected();
        return;
    }
    std::optional<TreadmillIdentity> treadmill;
    double minKmh = 0, maxKmh = 0;
    {
        std::lock_guard guard(lock_);
        treadmill = treadmill_;
    }
    if (!treadmill) {
        log_("MQTT : commande ignorée, aucun tapis connecté");
        return;
    }
    minKmh = treadmill->minKmh;
    maxKmh = treadmill->maxKmh;
    // Commands for another treadmill (an earlier one, still in Home Assistant) are not ours.
    if (topic == commandTopic(treadmill->id)) {
        std::string command = lowerCaseAscii(trimSpace(payload));
        if (command == "start") return commands_.start();
        if (command == "pause") return commands_.pause();
        if (command == "stop") return commands_.stop();
        log_("MQTT : commande inconnue ignorée : « " + printable(payload) + " »");
        return;
    }
    if (topic == speedCommandTopic(treadmill->id)) {
        // The length is checked on the raw payload, before any parsing.
        auto speed = payload.size() <= longestCommand ? parseSpeed(payload) : std::nullopt;
        if (!speed) {
            log_("MQTT : vitesse illisible ignorée : « " + printable(payload) + " »");
            return;
        }
        // The small margin accepts a limit that floating-point arithmetic has moved slightly, such
        // as 6.0000000001 for 6; rounding to 0.1 then removes the excess.
        if (*speed < minKmh - 1e-9 || *speed > maxKmh + 1e-9) {
            log_("MQTT : vitesse hors plage ignorée : « " + printable(payload) + " » km/h");
            return;
        }
        commands_.setSpeed(rounded(*speed, 0.1));
    }
}

}  // namespace ambla::mqtt

// The treadmill as a Home Assistant device over MQTT: discovery, availability, states at most
// about once a second, and the commands of its buttons and number handed to a CommandSink.
// Fed by the entry's wiring (walk recorder and link); owns its BrokerLink.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/broker_link.hpp"
#include "mqtt/discovery.hpp"

namespace ambla::mqtt {

// What the device shows, in Home Assistant's units.
struct TreadmillFigures {
    double speedKmh = 0;
    double distanceKm = 0;  // of the walk in progress (or the last one)
    long steps = 0;
    double kcal = 0;
    long walkSeconds = 0;
    std::string belt = "arrêt";  // "arrêt", "marche" or "pause"
    double targetKmh = 0;

    bool operator==(const TreadmillFigures&) const = default;
};

struct DayFigures {
    double distanceKm = 0;
    long steps = 0;
    long minutes = 0;
    double goalPercent = 0;  // share of the daily goal, 0 to 100

    bool operator==(const DayFigures&) const = default;
};

// Where the commands go: the same link and rules as the pages' commands.
class CommandSink {
public:
    virtual ~CommandSink() = default;
    virtual void start() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void setSpeed(double kmh) = 0;
};

class HomeAssistant {
public:
    HomeAssistant(BrokerSettings broker, std::string bridgeId, std::string bridgeVersion, CommandSink& commands,
                  std::function<void(std::string_view)> log);
    ~HomeAssistant();

    Expected<bool> start();
    // Says goodbye (both availabilities offline) and ends the connection within a bound.
    void stop();

    // The treadmill connected (its identity) or gone (nullopt). Thread-safe, as all below.
    void treadmill(std::optional<TreadmillIdentity> identity);
    void link(std::string_view state);  // "connecté", "recherche", "connexion", "hors ligne", "erreur"
    void figures(const TreadmillFigures& figures);
    void day(const DayFigures& day);

    const std::string& bridgeStatus() const { return bridgeStatusTopic_; }

private:
    void onConnected();
    void onMessage(std::string_view topic, std::string_view payload);
    void publishState(bool force);
    std::string stateDocument() const;

    std::string bridgeId_;
    std::string bridgeVersion_;
    std::string bridgeStatusTopic_;
    CommandSink& commands_;
    std::function<void(std::string_view)> log_;
    std::unique_ptr<BrokerLink> broker_;

    // What the device shows; written by the feeders, read when publishing. Never held while
    // the broker is called.
    mutable std::mutex lock_;
    std::optional<TreadmillIdentity> treadmill_;
    std::string link_ = "hors ligne";
    TreadmillFigures figures_;
    DayFigures day_;
    std::string lastPublished_;
    std::chrono::steady_clock::time_point lastPublishTime_{};
};

}  // namespace ambla::mqtt

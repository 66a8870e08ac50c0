// Feeds Home Assistant from the walk keeper (the link's state, the belt's readings, the walk and
// the day's totals) and carries its buttons and number to the belt through the keeper, the same
// way as the pages' commands. Created by the entry when -mqtt is given.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/daily_goal.hpp"
#include "mqtt/home_assistant.hpp"
#include "pad/action.hpp"
#include "walks/keeper.hpp"
#include "walks/observer.hpp"

namespace ambla::app {

class HomeAssistantFeed final : public walks::WalkObserver, public mqtt::CommandSink {
public:
    HomeAssistantFeed(walks::WalkKeeper& keeper, DailyGoal goal);
    // After construction, before the keeper starts: where the figures go.
    void attach(mqtt::HomeAssistant& home) { home_ = &home; }

    // WalkObserver, on the keeper's thread.
    void linkChanged(const ble::BleState& state) override;
    void statusRead(const walks::BeltReading& reading) override;
    void walkChanged(const std::optional<walks::LiveWalk>& walk) override;
    void walkEnded(const walks::WalkRecord& record, bool kept) override;

    // CommandSink, on the broker's thread.
    void start() override;
    void pause() override;
    void stop() override;
    void setSpeed(double kmh) override;

private:
    void send(pad::Action action, double kmh);
    void publishFigures();
    void refreshDay(bool reread);

    walks::WalkKeeper& keeper_;
    DailyGoal goal_;
    mqtt::HomeAssistant* home_ = nullptr;

    // Keeper thread only.
    std::optional<walks::LiveWalk> walk_;
    std::optional<walks::BeltReading> reading_;
    bool identified_ = false;
    double keptDistanceM_ = 0, keptSteps_ = 0, keptSeconds_ = 0;  // today's kept walks
    int keptDay_ = -1;

    // Shared with the broker's thread: what a command needs to know of the treadmill.
    std::mutex lock_;
    bool enveloped_ = false;
    bool running_ = false;
    double targetKmh_ = 0;
    double maxKmh_ = 6.0;
    std::uint8_t sequence_ = 0;
};

}  // namespace ambla::app

namespace ambla::app {

// The broker settings from -mqtt and -mqtt-ca, the password from AMBLA_MQTT_PASSWORD or the
// first line of the file AMBLA_MQTT_PASSWORD_FILE names (either wins over one in the URL).
Expected<mqtt::BrokerSettings> brokerSettings(const std::string& url, const std::string& caFile);

}  // namespace ambla::app

/*
 * Sits between the walk keeper and Home Assistant, in both directions. Keeper callbacks update the
 * latest reading and the live walk, from which the figures and the day's totals are rebuilt and
 * published; orders coming back become frames written through the keeper. The fields an order
 * needs are shared by two threads and guarded by lock_, which is released before calling Home
 * Assistant or the keeper. attach must come before the first callback, since callbacks do nothing
 * without it. The broker settings are built here too.
 */
#include "app/home_assistant_feed.hpp"

#include <chrono>
#include <ctime>

#include "ble/transports.hpp"
#include "common/local_time.hpp"
#include "mqtt/discovery.hpp"
#include "pad/action.hpp"
#include "pad/frames.hpp"

namespace ambla::app {
namespace {

std::string linkText(const std::string& status) {
    if (status == "connected") return "connecté";
    if (status == "scanning") return "recherche";
    if (status == "connecting") return "connexion";
    if (status == "error") return "erreur";
    return "hors ligne";
}

std::string beltText(pad::BeltState belt) {
    switch (belt) {
        case pad::BeltState::Running:
        case pad::BeltState::Starting:
            return "marche";
        case pad::BeltState::Paused:
            return "pause";
        case pad::BeltState::Stopped:
            break;
    }
    return "arrêt";
}

bool envelopedTransport(const std::string& id) {
    for (const auto& transport : ble::transportTable()) {
        if (transport.ID == id) return transport.Enveloped;
    }
    return false;
}

// Local midnight of today, in ms since the epoch, and the day's number to notice a new day.
std::int64_t todayStartMs(int& dayOfYear) {
    std::tm local = localTime(std::time(nullptr));
    // The year is part of the number so that the same day of two years differs: 1 January 2025
    // gives 0 + 1000 * 125 = 125000.
    dayOfYear = local.tm_yday + 1000 * local.tm_year;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // On a day the clocks change, midnight may not share the present offset; -1 makes mktime work
    // it out.
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
}

}  // namespace

HomeAssistantFeed::HomeAssistantFeed(walks::WalkKeeper& keeper, DailyGoal goal) : keeper_(keeper), goal_(goal) {}

void HomeAssistantFeed::linkChanged(const ble::BleState& state) {
    if (!home_) return;
    {
        std::lock_guard guard(lock_);
        enveloped_ = envelopedTransport(state.Transport);
        if (state.Status != "connected") running_ = false;
    }
    home_->link(linkText(state.Status));
    // Withdrawn once per loss. Clearing identified_ makes the next reading announce the treadmill
    // again.
    if (state.Status != "connected" && identified_) {
        identified_ = false;
        reading_.reset();
        home_->treadmill(std::nullopt);
    }
}

void HomeAssistantFeed::statusRead(const walks::BeltReading& reading) {
    if (!home_) return;
    reading_ = reading;
    {
        std::lock_guard guard(lock_);
        running_ = reading.status.belt == pad::BeltState::Running || reading.status.belt == pad::BeltState::Starting;
        // A zero target or maximum leaves the last known one in place, so start can reuse the
        // earlier speed.
        if (reading.status.targetKmh > 0) targetKmh_ = reading.status.targetKmh;
        if (reading.status.maxKmh > 0) maxKmh_ = reading.status.maxKmh;
    }
    // The device is announced with its first reading: its maximum speed bounds the number.
    if (!identified_) {
        identified_ = true;
        mqtt::TreadmillIdentity identity;
        identity.id = mqtt::treadmillId(reading.address, reading.device);
        identity.name = reading.device;
        identity.minKmh = 1.0;
        // A maximum not above the 1.0 minimum would leave no range, so 6.0 stands in.
        identity.maxKmh = reading.status.maxKmh > 1.0 ? reading.status.maxKmh : 6.0;
        home_->treadmill(identity);
        refreshDay(true);
    }
    publishFigures();
}

void HomeAssistantFeed::walkChanged(const std::optional<walks::LiveWalk>& walk) {
    if (!home_) return;
    walk_ = walk;
    publishFigures();
    // The store is reread here only when the day has changed; otherwise the kept sums are reused.
    refreshDay(false);
}

void HomeAssistantFeed::walkEnded(const walks::WalkRecord&, bool) {
    if (!home_) return;
    // Forgotten before the reread: the ended walk may now be in the store and would otherwise
    // count twice.
    walk_.reset();
    refreshDay(true);
}

void HomeAssistantFeed::publishFigures() {
    mqtt::TreadmillFigures figures;
    if (reading_) {
        const auto& status = reading_->status;
        // Speed is zero unless the belt is Running, even while Starting, which beltText still
        // shows as "marche".
        figures.speedKmh = status.belt == pad::BeltState::Running ? status.speedKmh : 0;
        figures.belt = beltText(status.belt);
        figures.targetKmh = status.targetKmh;
        figures.distanceKm = status.distanceM / 1000.0;
        figures.steps = status.steps;
        figures.kcal = status.kcal;
        figures.walkSeconds = static_cast<long>(status.durationS);
    }
    // The walk's own totals run on across a counter that restarted; the treadmill's do not.
    if (walk_) {
        figures.distanceKm = walk_->distanceM / 1000.0;
        figures.steps = static_cast<long>(walk_->steps);
        figures.kcal = walk_->kcal;
        figures.walkSeconds = static_cast<long>(walk_->durationS);
    }
    home_->figures(figures);
}

void HomeAssistantFeed::refreshDay(bool reread) {
    int day = 0;
    const std::int64_t since = todayStartMs(day);
    if (reread || day != keptDay_) {
        keptDay_ = day;
        // Zeroed before the read, so a failed read shows only the live walk instead of the
        // previous sums.
        keptDistanceM_ = keptSteps_ = keptSeconds_ = 0;
        // From the keeper's thread the store is read in order with every walk it kept.
        if (auto kept = keeper_.walks(since)) {
            for (const auto& record : *kept) {
                if (record.start < since) continue;
                keptDistanceM_ += record.distanceM;
                keptSteps_ += record.steps;
                keptSeconds_ += record.durationS;
            }
        }
    }
    double distanceM = keptDistanceM_, steps = keptSteps_, seconds = keptSeconds_;
    if (walk_) {
        distanceM += walk_->distanceM;
        steps += walk_->steps;
        seconds += walk_->durationS;
    }
    mqtt::DayFigures figures;
    figures.distanceKm = distanceM / 1000.0;
    figures.steps = static_cast<long>(steps);
    // Minutes are cut to whole ones for display, but the goal uses the exact value: 119 s shows 1
    // minute and counts as 1.98.
    figures.minutes = static_cast<long>(seconds / 60);
    figures.goalPercent = goal_.percentOf(figures.steps, figures.distanceKm, seconds / 60.0);
    home_->day(figures);
}

void HomeAssistantFeed::send(pad::Action action, double kmh) {
    pad::Bytes frame;
    {
        std::lock_guard guard(lock_);
        // Numbered under the lock, with enveloped_ read at the same moment; the 8-bit counter goes
        // from 255 back to 0.
        frame = pad::forTransport(pad::buildAction(action, kmh), enveloped_, sequence_++);
    }
    keeper_.write(std::move(frame), [](Status) {});
}

void HomeAssistantFeed::start() {
    double kmh = 0;
    {
        std::lock_guard guard(lock_);
        kmh = targetKmh_ > 0 ? targetKmh_ : 1.0;
    }
    send(pad::Action::Start, kmh);
}

void HomeAssistantFeed::pause() {
    send(pad::Action::Pause, 1.0);
}

void HomeAssistantFeed::stop() {
    send(pad::Action::Stop, 1.0);
}

void HomeAssistantFeed::setSpeed(double kmh) {
    bool running = false;
    {
        std::lock_guard guard(lock_);
        // With a maximum of 6.0, an order for 7.5 is remembered, and sent, as 6.0.
        kmh = std::min(kmh, maxKmh_);
        targetKmh_ = kmh;
        running = running_;
    }
    // On these treadmills a speed order starts the belt: a stopped belt only remembers it for
    // the next Démarrer.
    if (running) send(pad::Action::SetSpeed, kmh);
}

}  // namespace ambla::app

#include <cstdlib>
#include <fstream>

namespace ambla::app {

// Starts from the URL's address, then lets the environment replace its password; the file is
// looked at only when the password variable is unset or empty.
Expected<mqtt::BrokerSettings> brokerSettings(const std::string& url, const std::string& caFile) {
    auto address = mqtt::parseBrokerAddress(url);
    if (!address) return address.error();
    mqtt::BrokerSettings settings;
    settings.address = *address;
    settings.caFile = caFile;
    if (const char* password = std::getenv("AMBLA_MQTT_PASSWORD"); password && *password) {
        settings.address.password = password;
    } else if (const char* file = std::getenv("AMBLA_MQTT_PASSWORD_FILE"); file && *file) {
        std::ifstream in(file);
        std::string line;
        if (!in || !std::getline(in, line)) {
            return Error{std::string("MQTT : mot de passe illisible dans ") + file};
        }
        // getline leaves the carriage return of a Windows line ending, which would become part of
        // the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        settings.address.password = line;
    }
    // Tested after the replacement, so it covers a password from any of the three sources.
    if (!settings.address.password.empty() && settings.address.user.empty()) {
        return Error{"MQTT : un mot de passe sans nom d'utilisateur (mqtt://utilisateur@hôte)"};
    }
    return settings;
}

}  // namespace ambla::app

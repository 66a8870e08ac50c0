#include "app/narrator.hpp"

#include "common/log.hpp"

namespace ambla::app {
namespace {

std::string browsers(std::size_t count) {
    if (count == 0) return "aucun navigateur connecté";
    return std::to_string(count) + (count > 1 ? " navigateurs connectés" : " navigateur connecté");
}

}  // namespace

void Narrator::publishState(const ble::BleState& state) {
    inner.publishState(state);
    // Which treadmill: said once, when the link becomes connected.
    bool nowConnected = false;
    {
        std::lock_guard lock(mu);
        nowConnected = state.Status == "connected" && lastStatus != "connected";
        lastStatus = state.Status;
    }
    if (nowConnected) logLine("tapis : connecté à " + state.Device + " (" + state.Address + ")", LogSource::link);
}

void Narrator::publishLog(std::string_view level, std::string_view message) {
    inner.publishLog(level, message);
    // The link's own lines tell the search, the attempts, the losses and the failures.
    logLine((level == "!" ? "tapis : erreur — " : "tapis : ") + std::string(message), LogSource::link);
}

void Narrator::publishFrame(std::span<const std::uint8_t> value) {
    inner.publishFrame(value);  // not told: several a second would drown the story
}

void Narrator::browserArrived(std::string_view peer, std::size_t count) {
    logLine("navigateur : arrivée de " + std::string(peer) + " (" + browsers(count) + ")");
}

void Narrator::browserLeft(std::string_view peer, std::size_t count) {
    logLine("navigateur : départ de " + std::string(peer) + " (" + browsers(count) + ")");
}

}  // namespace ambla::app

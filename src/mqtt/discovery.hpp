// Home Assistant's MQTT discovery for one treadmill: the retained configuration messages that
// make it a device with sensors, a target-speed number and buttons. Pure: called by the Home
// Assistant publisher after each connection and when another treadmill appears.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ambla::mqtt {

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// Who is published, and under which topics.
struct TreadmillIdentity {
    std::string id;            // topic-safe: lower-case letters, digits and '_' (treadmillId())
    std::string name;          // as it advertises, "PITPAT-T01"
    std::string bridgeId;      // topic-safe name of this bridge (bridgeId())
    std::string bridgeVersion;
    double minKmh = 1.0;
    double maxKmh = 6.0;
};

// Topics, all under "ambla/".
std::string bridgeStatusTopic(std::string_view bridgeId);        // "online"/"offline", retained, the will
std::string treadmillStatusTopic(std::string_view treadmillId);  // "online"/"offline", retained
std::string stateTopic(std::string_view treadmillId);            // one JSON document, retained
std::string commandTopic(std::string_view treadmillId);          // "start", "pause", "stop"
std::string speedCommandTopic(std::string_view treadmillId);     // a speed in km/h
inline constexpr std::string_view homeAssistantStatusTopic = "homeassistant/status";

// A topic-safe id from a treadmill's address (or its name when it has none): "ambla_c0ffee123456".
std::string treadmillId(std::string_view address, std::string_view name);
// A topic-safe id for this bridge from its host name: "ambla_bridge_raspberrypi".
std::string bridgeId(std::string_view hostName);

// The retained configurations, one per entity, in a stable order.
std::vector<Message> discoveryMessages(const TreadmillIdentity& identity);
// Empty retained payloads on the same topics: Home Assistant forgets the entities.
std::vector<Message> discoveryRemovals(const TreadmillIdentity& identity);

// The model Home Assistant shows, from the advertised name: "PitPat", "SupeRun", "Deerrun",
// or the name itself.
std::string modelFromName(std::string_view name);

}  // namespace ambla::mqtt

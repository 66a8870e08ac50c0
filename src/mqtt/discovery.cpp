/*
 * Builds the topics, the ids and the JSON configurations through which Home Assistant learns about
 * a treadmill. entities() is the single table of what is published; discoveryMessages() completes
 * each entry with the device, its topics and its availability, while discoveryRemovals() walks the
 * same table to clear the same topics. The functions keep no state, so equal input gives equal
 * messages. The member names used in the templates and the words sent by the buttons have to agree
 * with the code that writes the state document and reads the commands.
 */
#include "mqtt/discovery.hpp"

#include <boost/json.hpp>

#include "common/text.hpp"

namespace ambla::mqtt {
namespace json = boost::json;

namespace {

// Keeps a-z and 0-9, and turns each run of other bytes into one '_', with none at either end:
// "Tapis (salon)" becomes "tapis_salon". This also keeps '/', '+' and '#', which have a meaning in
// MQTT topics, out of the ids. The result is empty when nothing usable is left.
std::string topicSafe(std::string_view text) {
    std::string out;
    for (char c : text) {
        char lower = lowerAscii(c);
        bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
        if (keep) {
            out += lower;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// One entity of the device: its component, its id inside the device, and its own members.
struct Entity {
    // Both views point at string literals passed in entities(); text built at run time would have
    // to outlive the list.
    std::string_view component;  // "sensor", "number", "button"
    std::string_view key;
    json::object members;
};

// Figures come from the one state document; each sensor picks its member.
json::object sensor(std::string_view name, std::string_view member, std::string_view unit,
                    std::string_view deviceClass, std::string_view stateClass, std::string_view icon) {
    json::object o;
    o["name"] = name;
    // For "speed" this is "{{ value_json.speed }}". The member has to exist under that exact name
    // in the state document, or the sensor has no value.
    o["value_template"] = "{{ value_json." + std::string(member) + " }}";
    // An empty argument leaves its key out of the configuration instead of sending an empty
    // string.
    if (!unit.empty()) o["unit_of_measurement"] = unit;
    if (!deviceClass.empty()) o["device_class"] = deviceClass;
    if (!stateClass.empty()) o["state_class"] = stateClass;
    if (!icon.empty()) o["icon"] = icon;
    return o;
}

json::object enumSensor(std::string_view name, std::string_view member, std::initializer_list<std::string_view> options,
                        std::string_view icon) {
    // Home Assistant accepts neither a unit nor a state class on an "enum" sensor, hence the two
    // empty arguments. The state has to be one of the options, letter for letter.
    json::object o = sensor(name, member, "", "enum", "", icon);
    json::array values;
    for (auto option : options) values.emplace_back(option);
    o["options"] = std::move(values);
    return o;
}

json::object button(std::string_view name, std::string_view press, std::string_view icon) {
    json::object o;
    o["name"] = name;
    // The three buttons share one command topic, so this word alone tells them apart on arrival.
    o["payload_press"] = press;
    o["icon"] = icon;
    return o;
}

// The key becomes part of both the configuration topic and the unique id. Renaming one therefore
// creates a new entity, while the old retained configuration stays at the broker until its own
// topic is cleared.
std::vector<Entity> entities(const TreadmillIdentity& identity) {
    std::vector<Entity> list;
    auto add = [&](std::string_view component, std::string_view key, json::object members) {
        list.push_back({component, key, std::move(members)});
    };
    add("sensor", "speed", sensor("Vitesse", "speed", "km/h", "speed", "measurement", ""));
    add("sensor", "distance", sensor("Distance", "distance", "km", "distance", "total_increasing", ""));
    add("sensor", "steps", sensor("Pas", "steps", "pas", "", "total_increasing", "mdi:shoe-print"));
    add("sensor", "energy", sensor("Énergie", "energy", "kcal", "", "total_increasing", "mdi:fire"));
    add("sensor", "walk_time", sensor("Durée de marche", "walk_time", "s", "duration", "total_increasing", ""));
    add("sensor", "belt", enumSensor("Tapis", "belt", {"arrêt", "marche", "pause"}, "mdi:walk"));
    add("sensor", "link", enumSensor("Liaison", "link", {"connecté", "recherche", "connexion", "hors ligne", "erreur"},
                                     "mdi:bluetooth"));
    // With "total_increasing", Home Assistant takes a drop in the value as the start of a new
    // count, so a daily figure may go back to 0.
    add("sensor", "today_distance", sensor("Distance du jour", "today_distance", "km", "distance", "total_increasing", ""));
    add("sensor", "today_steps", sensor("Pas du jour", "today_steps", "pas", "", "total_increasing", "mdi:shoe-print"));
    add("sensor", "today_minutes", sensor("Minutes du jour", "today_minutes", "min", "duration", "total_increasing", ""));
    add("sensor", "goal", sensor("Objectif du jour", "goal", "%", "", "measurement", "mdi:flag-checkered"));

    json::object speed;
    speed["name"] = "Vitesse cible";
    speed["command_topic"] = speedCommandTopic(identity.id);
    // Shows the requested speed from the state document; the measured one belongs to the "speed"
    // sensor.
    speed["value_template"] = "{{ value_json.target_speed }}";
    // The same two limits are checked again when a speed command arrives, because a message on the
    // topic need not come from this control.
    speed["min"] = identity.minKmh;
    speed["max"] = identity.maxKmh;
    speed["step"] = 0.1;
    speed["mode"] = "box";
    speed["unit_of_measurement"] = "km/h";
    speed["icon"] = "mdi:speedometer";
    add("number", "target_speed", std::move(speed));

    add("button", "start", button("Démarrer", "start", "mdi:play"));
    add("button", "pause", button("Pause", "pause", "mdi:pause"));
    add("button", "stop", button("Arrêt", "stop", "mdi:stop"));
    return list;
}

// Gives, for example, "homeassistant/sensor/ambla_c0ffee123456/speed/config". The first level is
// Home Assistant's default discovery prefix. Publishing and removal both use this function, so
// that they reach the same topics.
std::string configTopic(std::string_view component, const TreadmillIdentity& identity, std::string_view key) {
    return "homeassistant/" + std::string(component) + "/" + identity.id + "/" + std::string(key) + "/config";
}

// No payloads are named in these entries, so Home Assistant's defaults "online" and "offline"
// apply, the words published on the status topics.
json::array availability(const TreadmillIdentity& identity, bool withTreadmill) {
    json::array list;
    list.push_back(json::object{{"topic", bridgeStatusTopic(identity.bridgeId)}});
    if (withTreadmill) list.push_back(json::object{{"topic", treadmillStatusTopic(identity.id)}});
    return list;
}

}  // namespace

std::string bridgeStatusTopic(std::string_view bridgeId) {
    // Has the same shape as the treadmill's status topic, so the two ids must differ; bridgeId()
    // sees to that with its own prefix.
    return "ambla/" + std::string(bridgeId) + "/status";
}
std::string treadmillStatusTopic(std::string_view treadmillId) {
    return "ambla/" + std::string(treadmillId) + "/status";
}
std::string stateTopic(std::string_view treadmillId) {
    return "ambla/" + std::string(treadmillId) + "/state";
}
std::string commandTopic(std::string_view treadmillId) {
    return "ambla/" + std::string(treadmillId) + "/command";
}
std::string speedCommandTopic(std::string_view treadmillId) {
    return "ambla/" + std::string(treadmillId) + "/speed/set";
}

std::string treadmillId(std::string_view address, std::string_view name) {
    // "C0:FF:EE:12:34:56" becomes "c0_ff_ee_12_34_56" here, and "ambla_c0ffee123456" in the end.
    std::string id = topicSafe(address);
    // An address reads better without its separators: c0_ff_ee… becomes c0ffee….
    std::erase(id, '_');
    // The name keeps its separators: "PITPAT-T01" gives "ambla_pitpat_t01". The fixed word comes
    // last, so the id always has something after its prefix.
    if (id.empty()) id = topicSafe(name);
    if (id.empty()) id = "tapis";
    return "ambla_" + id;
}

std::string bridgeId(std::string_view hostName) {
    std::string id = topicSafe(hostName);
    // The separator is added only with a usable host name, so an empty one gives "ambla_bridge"
    // with no trailing '_'.
    return "ambla_bridge" + (id.empty() ? std::string() : "_" + id);
}

std::string modelFromName(std::string_view name) {
    // Comparing in upper case makes the prefix test ignore the case in which the name is
    // advertised.
    std::string upper = upperCase(name);
    if (upper.starts_with("PITPAT")) return "PitPat";
    if (upper.starts_with("SUPERUN")) return "SupeRun";
    if (upper.starts_with("DEERRUN")) return "Deerrun";
    return std::string(name);
}

std::vector<Message> discoveryMessages(const TreadmillIdentity& identity) {
    json::object device;
    // Every configuration repeats this block; the shared identifier is what makes Home Assistant
    // group the entities into one device.
    device["identifiers"] = json::array{identity.id};
    device["name"] = identity.name.empty() ? std::string("Tapis de marche") : identity.name;
    device["model"] = modelFromName(identity.name);
    device["manufacturer"] = "Ambla";
    device["sw_version"] = identity.bridgeVersion;

    std::vector<Message> messages;
    for (auto& entity : entities(identity)) {
        // Only the members are moved out; component and key are still read below.
        json::object config = std::move(entity.members);
        config["unique_id"] = identity.id + "_" + std::string(entity.key);
        config["object_id"] = identity.id + "_" + std::string(entity.key);
        config["has_entity_name"] = true;
        config["device"] = device;
        config["origin"] = json::object{{"name", "Ambla"}, {"sw_version", identity.bridgeVersion}};
        // A button has no state to show. The number gets this topic here and already has its own
        // command topic from entities().
        if (entity.component != "button") config["state_topic"] = stateTopic(identity.id);
        if (entity.component == "button") config["command_topic"] = commandTopic(identity.id);
        // Figures of a walk need the treadmill; the buttons and the number too. None is shown
        // as current while the bridge itself is gone.
        // The link's own state stays readable while the treadmill is away: it says why.
        config["availability"] = availability(identity, entity.key != "link");
        // An entity is available only when every topic listed for it says "online".
        config["availability_mode"] = "all";
        messages.push_back({configTopic(entity.component, identity, entity.key), json::serialize(config), true});
    }
    return messages;
}

std::vector<Message> discoveryRemovals(const TreadmillIdentity& identity) {
    std::vector<Message> messages;
    for (auto& entity : entities(identity)) {
        // Only identity.id and the fixed table shape these topics, so the name and the speed
        // limits have no effect on a removal.
        messages.push_back({configTopic(entity.component, identity, entity.key), "", true});
    }
    return messages;
}

}  // namespace ambla::mqtt

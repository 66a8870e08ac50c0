// The Home Assistant side over MQTT: the broker address as typed, the discovery documents,
// and the publisher against a real mosquitto on loopback (with a password file), seen from a
// second client as Home Assistant would see it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mosquitto.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mqtt/broker_address.hpp"
#include "mqtt/discovery.hpp"
#include "mqtt/home_assistant.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace ambla::mqtt {
namespace {
using namespace std::chrono_literals;
namespace json = boost::json;

// The broker is a process of its own that starts and answers at its pace: twice the usual deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return test::eventually(condition, limit);
}

TEST(BrokerAddress, ReadsWhatPeopleType) {
    struct Case {
        std::string url;
        bool tls;
        std::string host, user, password;
        int port;
        std::string display;
    } cases[] = {
        {"mqtt://broker", false, "broker", "", "", 1883, "mqtt://broker:1883"},
        {"mqtts://broker", true, "broker", "", "", 8883, "mqtts://broker:8883"},
        {"mqtt://ha:s3cret@192.168.1.5:1884", false, "192.168.1.5", "ha", "s3cret", 1884, "mqtt://ha@192.168.1.5:1884"},
        {"mqtt://ha@broker/", false, "broker", "ha", "", 1883, "mqtt://ha@broker:1883"},
        // '@' and ':' in a password: encoded, or left as they are before the last '@'.
        {"mqtt://ha:p%40ss%3Aw@broker", false, "broker", "ha", "p@ss:w", 1883, "mqtt://ha@broker:1883"},
        {"mqtt://ha:p@ss@broker", false, "broker", "ha", "p@ss", 1883, "mqtt://ha@broker:1883"},
        {"mqtt://[::1]:1999", false, "::1", "", "", 1999, "mqtt://[::1]:1999"},
    };
    for (const auto& c : cases) {
        auto address = parseBrokerAddress(c.url);
        ASSERT_TRUE(address) << c.url << ": " << address.error().message;
        EXPECT_EQ(address->tls, c.tls) << c.url;
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->user, c.user) << c.url;
        EXPECT_EQ(address->password, c.password) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
        EXPECT_EQ(address->display(), c.display) << c.url;
        EXPECT_EQ(address->display().find(c.password.empty() ? "\x01" : c.password), std::string::npos) << c.url;
    }
}

TEST(BrokerAddress, RefusesWithAReason) {
    struct Case {
        std::string url, reason;
    } cases[] = {
        {"http://broker", "commence par mqtt:// ou mqtts://"},
        {"broker:1883", "commence par mqtt:// ou mqtts://"},
        {"mqtt://", "hôte manquant"},
        {"mqtt://broker:0", "de 1 à 65535"},
        {"mqtt://broker:65536", "de 1 à 65535"},
        {"mqtt://broker:12ab", "de 1 à 65535"},
        {"mqtt://broker:", "port vide"},
        {"mqtt://broker/topic", "ni chemin"},
        {"mqtt://:pw@broker", "nom d'utilisateur vide"},
        {"mqtt://ha:%zz@broker", "deux chiffres hexadécimaux"},
        {"mqtt://ha:%4@broker", "deux chiffres hexadécimaux"},
        {"mqtt://[::1", "« ] » manquant"},
        {"mqtt://bro ker", "caractère interdit"},
    };
    for (const auto& c : cases) {
        auto address = parseBrokerAddress(c.url);
        ASSERT_FALSE(address) << c.url;
        EXPECT_NE(address.error().message.find(c.reason), std::string::npos) << c.url << ": " << address.error().message;
    }
}

TreadmillIdentity pitpat() {
    TreadmillIdentity identity;
    identity.id = treadmillId("C0:FF:EE:12:34:56", "PITPAT-T01");
    identity.name = "PITPAT-T01";
    identity.bridgeId = bridgeId("Raspberry Pi");
    identity.bridgeVersion = "1.2.0";
    identity.minKmh = 1.0;
    identity.maxKmh = 6.0;
    return identity;
}

TEST(Discovery, IdsAreTopicSafe) {
    EXPECT_EQ(treadmillId("C0:FF:EE:12:34:56", "PITPAT-T01"), "ambla_c0ffee123456");
    EXPECT_EQ(treadmillId("", "PITPAT-T01"), "ambla_pitpat_t01");
    EXPECT_EQ(treadmillId("", "#+/"), "ambla_tapis");
    EXPECT_EQ(bridgeId("Raspberry Pi"), "ambla_bridge_raspberry_pi");
    EXPECT_EQ(bridgeId(""), "ambla_bridge");
    EXPECT_EQ(modelFromName("SUPERUN-A1"), "SupeRun");
    EXPECT_EQ(modelFromName("Other"), "Other");
}

TEST(Discovery, OneDeviceWithItsEntities) {
    auto messages = discoveryMessages(pitpat());
    std::map<std::string, json::object> byTopic;
    for (const auto& message : messages) {
        EXPECT_TRUE(message.retain) << message.topic;
        byTopic[message.topic] = json::parse(message.payload).as_object();
    }
    const std::string prefix = "homeassistant/";
    for (const char* topic : {"sensor/ambla_c0ffee123456/speed/config", "sensor/ambla_c0ffee123456/distance/config",
                              "sensor/ambla_c0ffee123456/steps/config", "sensor/ambla_c0ffee123456/energy/config",
                              "sensor/ambla_c0ffee123456/walk_time/config", "sensor/ambla_c0ffee123456/belt/config",
                              "sensor/ambla_c0ffee123456/link/config", "sensor/ambla_c0ffee123456/today_steps/config",
                              "sensor/ambla_c0ffee123456/goal/config", "number/ambla_c0ffee123456/target_speed/config",
                              "button/ambla_c0ffee123456/start/config", "button/ambla_c0ffee123456/pause/config",
                              "button/ambla_c0ffee123456/stop/config"}) {
        ASSERT_TRUE(byTopic.count(prefix + topic)) << topic;
    }
    auto& speed = byTopic[prefix + "sensor/ambla_c0ffee123456/speed/config"];
    EXPECT_EQ(speed["unit_of_measurement"], "km/h");
    EXPECT_EQ(speed["device_class"], "speed");
    EXPECT_EQ(speed["state_topic"], "ambla/ambla_c0ffee123456/state");
    EXPECT_EQ(speed["value_template"], "{{ value_json.speed }}");
    EXPECT_EQ(speed["unique_id"], "ambla_c0ffee123456_speed");
    EXPECT_EQ(speed["device"].at("identifiers").as_array().at(0), "ambla_c0ffee123456");
    EXPECT_EQ(speed["device"].at("model"), "PitPat");
    EXPECT_EQ(speed["device"].at("sw_version"), "1.2.0");
    EXPECT_EQ(speed["availability"].as_array().size(), 2u);
    EXPECT_EQ(speed["availability_mode"], "all");

    auto& link = byTopic[prefix + "sensor/ambla_c0ffee123456/link/config"];
    EXPECT_EQ(link["availability"].as_array().size(), 1u) << "the link's state shows while the treadmill is away";

    auto& target = byTopic[prefix + "number/ambla_c0ffee123456/target_speed/config"];
    EXPECT_EQ(target["min"].to_number<double>(), 1.0);
    EXPECT_EQ(target["max"].to_number<double>(), 6.0);
    EXPECT_EQ(target["step"].to_number<double>(), 0.1);
    EXPECT_EQ(target["command_topic"], "ambla/ambla_c0ffee123456/speed/set");

    auto& stop = byTopic[prefix + "button/ambla_c0ffee123456/stop/config"];
    EXPECT_EQ(stop["command_topic"], "ambla/ambla_c0ffee123456/command");
    EXPECT_EQ(stop["payload_press"], "stop");
    EXPECT_EQ(stop["name"], "Arrêt");
    EXPECT_FALSE(stop.contains("state_topic"));

    auto removals = discoveryRemovals(pitpat());
    ASSERT_EQ(removals.size(), messages.size());
    for (const auto& removal : removals) EXPECT_TRUE(removal.payload.empty() && removal.retain);
}

// ---- Against a real broker ----------------------------------------------------------------

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// mosquitto on a loopback port, with one user "ha" whose password is "juste".
class Broker {
public:
    Broker() : folder_(std::filesystem::temp_directory_path() / ("ambla-mqtt-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        port_ = freeLoopbackPort();
        std::string passwords = (folder_ / "passwords").string();
        std::string command = "mosquitto_passwd -b -c " + passwords + " ha juste >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "mosquitto_passwd";
        std::ofstream(folder_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                                  << "allow_anonymous false\n"
                                                  << "password_file " << passwords << "\n"
                                                  << "persistence false\n";
        start();
    }
    ~Broker() {
        stop();
        std::filesystem::remove_all(folder_);
    }
    int port() const { return port_; }

    void start() {
        std::string conf = (folder_ / "mosquitto.conf").string();
        std::string log = (folder_ / "mosquitto.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
        ASSERT_EQ(posix_spawnp(&pid_, "mosquitto", &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(eventually([&] { return accepts(); })) << "mosquitto never listened";
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    std::filesystem::path folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Home Assistant's side: subscribed to everything, remembers the last payload of each topic.
class Watcher {
public:
    explicit Watcher(int port) {
        mosquitto_lib_init();
        client_ = mosquitto_new("watcher", true, this);
        mosquitto_username_pw_set(client_, "ha", "juste");
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* watcher = static_cast<Watcher*>(self);
            std::lock_guard guard(watcher->lock_);
            watcher->last_[m->topic] = std::string(static_cast<const char*>(m->payload), m->payloadlen);
            ++watcher->count_[m->topic];
        });
        mosquitto_connect_callback_set(client_, [](mosquitto* client, void*, int) {
            mosquitto_subscribe(client, nullptr, "#", 1);
        });
        mosquitto_connect(client_, "127.0.0.1", port, 30);
        mosquitto_loop_start(client_);
    }
    ~Watcher() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    std::string last(const std::string& topic) {
        std::lock_guard guard(lock_);
        auto found = last_.find(topic);
        return found == last_.end() ? std::string("<none>") : found->second;
    }
    int count(const std::string& topic) {
        std::lock_guard guard(lock_);
        return count_[topic];
    }
    void send(const std::string& topic, const std::string& payload) {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }

private:
    mosquitto* client_;
    std::mutex lock_;
    std::map<std::string, std::string> last_;
    std::map<std::string, int> count_;
};

struct RecordedCommands : CommandSink {
    void start() override { add("start"); }
    void pause() override { add("pause"); }
    void stop() override { add("stop"); }
    void setSpeed(double kmh) override { add("speed " + std::to_string(kmh).substr(0, 3)); }
    void add(std::string command) {
        std::lock_guard guard(lock);
        list.push_back(std::move(command));
    }
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return list;
    }
    std::mutex lock;
    std::vector<std::string> list;
};

struct Logged {
    void operator()(std::string_view line) {
        std::lock_guard guard(lock);
        lines.emplace_back(line);
    }
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return lines;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

BrokerSettings settingsFor(int port, std::string password) {
    BrokerSettings settings;
    settings.address.host = "127.0.0.1";
    settings.address.port = static_cast<std::uint16_t>(port);
    settings.address.user = "ha";
    settings.address.password = std::move(password);
    return settings;
}

const std::string treadmillState = "ambla/ambla_c0ffee123456/state";
const std::string treadmillStatus = "ambla/ambla_c0ffee123456/status";
const std::string bridgeStatus = "ambla/ambla_bridge_raspberry_pi/status";
const std::string speedConfig = "homeassistant/sensor/ambla_c0ffee123456/speed/config";

TEST(HomeAssistant, ADeviceThatFollowsTheWalkAndTakesCommands) {
    Broker broker;
    Watcher watcher(broker.port());
    RecordedCommands commands;
    Logged log;
    HomeAssistant home(settingsFor(broker.port(), "juste"), bridgeId("Raspberry Pi"), "1.2.0", commands,
                       std::ref(log));
    ASSERT_TRUE(home.start());
    home.treadmill(pitpat());
    home.link("connecté");

    EXPECT_TRUE(eventually([&] { return watcher.last(bridgeStatus) == "online"; }));
    EXPECT_TRUE(eventually([&] { return watcher.last(treadmillStatus) == "online"; }));
    EXPECT_TRUE(eventually([&] { return watcher.last(speedConfig).find("Vitesse") != std::string::npos; }));

    TreadmillFigures walking;
    walking.speedKmh = 4.5;
    walking.distanceKm = 0.25;
    walking.steps = 320;
    walking.kcal = 12;
    walking.walkSeconds = 200;
    walking.belt = "marche";
    walking.targetKmh = 4.5;
    home.figures(walking);
    ASSERT_TRUE(eventually([&] { return watcher.last(treadmillState).find("\"belt\":\"marche\"") != std::string::npos; }));
    auto state = json::parse(watcher.last(treadmillState)).as_object();
    EXPECT_EQ(state["speed"].to_number<double>(), 4.5);
    EXPECT_EQ(state["steps"].to_number<long>(), 320);
    EXPECT_EQ(state["link"], "connecté");

    // The buttons, the number, and what is not a command.
    watcher.send("ambla/ambla_c0ffee123456/command", "start");
    watcher.send("ambla/ambla_c0ffee123456/speed/set", "5.2");
    watcher.send("ambla/ambla_c0ffee123456/speed/set", "9");
    watcher.send("ambla/ambla_c0ffee123456/speed/set", "vite");
    watcher.send("ambla/ambla_c0ffee123456/command", "décolle");
    watcher.send("ambla/ambla_other/command", "stop");
    watcher.send("ambla/ambla_c0ffee123456/command", "stop");
    ASSERT_TRUE(eventually([&] { return commands.taken().size() >= 3; }));
    std::this_thread::sleep_for(200ms);  // nothing more may arrive
    EXPECT_EQ(commands.taken(), (std::vector<std::string>{"start", "speed 5.2", "stop"}));
    auto lines = log.all();
    auto mentions = [&](std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(mentions("hors plage ignorée : « 9 »"));
    EXPECT_TRUE(mentions("vitesse illisible ignorée : « vite »"));
    EXPECT_TRUE(mentions("commande inconnue ignorée"));

    // Home Assistant restarted: its birth message brings the discovery back.
    int before = watcher.count(speedConfig);
    watcher.send("homeassistant/status", "online");
    EXPECT_TRUE(eventually([&] { return watcher.count(speedConfig) > before; }));

    // The treadmill leaves, then the bridge says goodbye.
    home.treadmill(std::nullopt);
    EXPECT_TRUE(eventually([&] { return watcher.last(treadmillStatus) == "offline"; }));
    home.stop();
    EXPECT_TRUE(eventually([&] { return watcher.last(bridgeStatus) == "offline"; }));
}

TEST(HomeAssistant, ABrokerRestartBringsEverythingBack) {
    Broker broker;
    RecordedCommands commands;
    Logged log;
    HomeAssistant home(settingsFor(broker.port(), "juste"), bridgeId("Raspberry Pi"), "1.2.0", commands,
                       std::ref(log));
    ASSERT_TRUE(home.start());
    home.treadmill(pitpat());
    {
        Watcher watcher(broker.port());
        ASSERT_TRUE(eventually([&] { return watcher.last(treadmillStatus) == "online"; }));
    }
    broker.stop();
    broker.start();
    // The broker keeps nothing across its restart: what it holds now was published again.
    Watcher watcher(broker.port());
    EXPECT_TRUE(eventually([&] { return watcher.last(speedConfig).find("Vitesse") != std::string::npos; }, 60s))
        << "discovery published again after the reconnection";
    EXPECT_TRUE(eventually([&] { return watcher.last(bridgeStatus) == "online"; }));
}

TEST(HomeAssistant, AWrongPasswordIsSaidOnceAndNeverShown) {
    Broker broker;
    RecordedCommands commands;
    Logged log;
    HomeAssistant home(settingsFor(broker.port(), "faux-mot-de-passe"), bridgeId("pi"), "1.2.0", commands,
                       std::ref(log));
    ASSERT_TRUE(home.start());
    ASSERT_TRUE(eventually([&] { return !log.all().empty(); }));
    std::this_thread::sleep_for(2500ms);  // several tries happen meanwhile
    auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u) << "one line for the situation, not one per try";
    EXPECT_NE(lines[0].find("identifiants refusés"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("mqtt://ha@127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("faux-mot-de-passe"), std::string::npos);
    home.stop();
}

TEST(HomeAssistant, AnUnreachableBrokerIsSaidOnceAndStopEndsTheTries) {
    RecordedCommands commands;
    Logged log;
    HomeAssistant home(settingsFor(freeLoopbackPort(), "juste"), bridgeId("pi"), "1.2.0", commands, std::ref(log));
    ASSERT_TRUE(home.start());
    ASSERT_TRUE(eventually([&] { return !log.all().empty(); }));
    std::this_thread::sleep_for(2500ms);
    auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("broker injoignable"), std::string::npos) << lines[0];
    home.stop();  // returns although the broker never answered
}

}  // namespace
}  // namespace ambla::mqtt

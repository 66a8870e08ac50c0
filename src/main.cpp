// Entry of the bridge: options, start-up in order, serving until Ctrl+C (SIGINT or SIGTERM
// on Linux, Ctrl+C or Ctrl+Break on Windows), then the end in order, each step within a bound.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/addresses.hpp"
#include "app/banner.hpp"
#include "app/end_within.hpp"
#include "app/narrator.hpp"
#include "app/options.hpp"
#include "app/pairing_store.hpp"
#include "app/platform.hpp"
#include "ble/backends.hpp"
#include "ble/link_manager.hpp"
#include "channel/hub.hpp"
#include "channel/json.hpp"
#include "channel/walk_messages.hpp"
#include "common/log.hpp"
#include "http/embedded_files.hpp"
#include "http/host_check.hpp"
#include "http/server.hpp"
#include "walks/keeper.hpp"
#if AMBLA_HAS_MQTT
#include "app/home_assistant_feed.hpp"
#include "mqtt/home_assistant.hpp"
#endif
#include "walks/store.hpp"
#include "pad/action.hpp"
#if AMBLA_HAS_FTMS_SERVER
#include "ftms/fitness_server.hpp"
#endif

#include <boost/asio/ip/host_name.hpp>

namespace {

using namespace ambla;

struct ChosenCentral {
    std::unique_ptr<ble::Central> central;
    std::optional<std::string> simulation;  // for the banner, when the treadmill is simulated
};

// AMBLA_BLE=sim swaps the treadmill for a simulated one. AMBLA_SIM alone is not enough: a
// forgotten scenario variable must never cut a person off the treadmill beside them, so it
// is only reported.
ChosenCentral chooseCentral(const std::string& adapter) {
    const char* backend = std::getenv("AMBLA_BLE");
    const char* scenario = std::getenv("AMBLA_SIM");
    const bool simulated = backend && std::string(backend) == "sim";
    if (backend && *backend && !simulated)
        logLine(std::string("AMBLA_BLE=") + backend + " ignoré : seule la valeur « sim » est reconnue");
    if (!simulated) {
        if (scenario && *scenario)
            logLine(std::string("AMBLA_SIM=") + scenario +
                    " ignoré : le scénario ne sert qu'au tapis simulé, ajouter AMBLA_BLE=sim");
        return {ble::makeNativeCentral(adapter), std::nullopt};
    }
    if (!scenario || !*scenario) return {ble::makeSimulatedCentral(""), "un tapis PitPat simulé (AMBLA_BLE=sim)"};
    // A relative path starts from the working folder; the banner shows where that led.
    std::error_code ec;
    auto shown = std::filesystem::absolute(scenario, ec);
    return {ble::makeSimulatedCentral(scenario), "scénario " + (ec ? std::string(scenario) : shown.string())};
}

// A test-only timing in milliseconds from the environment; absent or unreadable: none.
std::optional<std::chrono::milliseconds> testMilliseconds(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0) return std::nullopt;
    return std::chrono::milliseconds(value);
}

// Test-only shortening of the link's search and watch, so that suites need not sit through
// real 6-s windows; the defaults stay as they are.
ble::LinkTiming linkTiming() {
    ble::LinkTiming timing;
    if (auto ms = testMilliseconds("AMBLA_TEST_LINK_SEARCH_MS")) timing.searchWindow = *ms;
    if (auto ms = testMilliseconds("AMBLA_TEST_LINK_EXTRA_LISTENING_MS")) timing.extraListening = *ms;
    if (auto ms = testMilliseconds("AMBLA_TEST_LINK_SCAN_END_MS")) timing.scanEndWait = *ms;
    if (auto ms = testMilliseconds("AMBLA_TEST_LINK_CHECK_MS")) timing.linkCheck = *ms;
    return timing;
}

// Test-only shortening of the keep-alive timings and deadlines, and smaller connection
// limits; the defaults stay as they are.
void applyTestSettings(http::ServerSettings& settings) {
    WsSettings& ws = settings.webSocket;
    if (auto ms = testMilliseconds("AMBLA_TEST_WS_PING_MS")) ws.pingInterval = *ms;
    if (auto ms = testMilliseconds("AMBLA_TEST_WS_READ_DEADLINE_MS")) ws.readDeadline = *ms;
    if (auto ms = testMilliseconds("AMBLA_TEST_WS_WRITE_DEADLINE_MS")) ws.writeDeadline = *ms;
    if (auto ms = testMilliseconds("AMBLA_TEST_HTTP_READ_MS")) {
        settings.headerReadLimit = *ms;
        settings.bodyReadLimit = *ms;
    }
    if (auto total = testMilliseconds("AMBLA_TEST_MAX_CONNECTIONS"))
        settings.maxConnections = static_cast<std::size_t>(total->count());
    if (auto perPeer = testMilliseconds("AMBLA_TEST_MAX_CONNECTIONS_PER_PEER"))
        settings.maxConnectionsPerPeer = static_cast<std::size_t>(perPeer->count());
    if (auto places = testMilliseconds("AMBLA_TEST_NEWCOMERS"))
        settings.newcomers.places = static_cast<std::size_t>(places->count());
    const char* counters = std::getenv("AMBLA_TEST_COUNTERS");
    settings.testCounters = counters && std::string(counters) == "1";
}

// A stop or a pause, bare or in its envelope: whoever sends it, it goes ahead of every write
// waiting for the link and is never refused as busy.
bool stopsTheBelt(std::span<const std::uint8_t> bytes) {
    for (bool enveloped : {false, true}) {
        if (auto request = pad::readRequest(bytes, enveloped); request && (request->isStop() || request->isPause()))
            return true;
    }
    return false;
}

// The pairing code to ask of browsers off this computer, or nothing when it is turned off.
// A code that cannot be read or kept stops the start: the bridge never runs unprotected by
// surprise.
Expected<std::optional<std::string>> pairingCode(const app::Options& options) {
    if (options.pairing == "off") return std::optional<std::string>();
    auto folder = app::configDirectory();
    if (!folder) return Error{"code d'appairage : aucun dossier de configuration (HOME ou XDG_CONFIG_HOME)"};
    auto code = app::loadPairingCode(*folder, options.pairing == "new");
    if (!code) return code.error();
    return std::optional<std::string>(*code);
}

// The walks' file in the state folder; without one the walks stay in memory, and the reason is kept
// to tell the pages.
std::pair<std::unique_ptr<walks::WalkStore>, std::string> openWalkStore() {
    auto folder = app::stateDirectory();
    if (!folder) return {nullptr, "aucun dossier d'état (HOME ou XDG_STATE_HOME) : les séances restent en mémoire"};
    auto opened = walks::WalkStore::open(*folder / "walks.db");
    if (!opened) {
        logLine(opened.error().message + " ; les séances restent en mémoire");
        return {nullptr, opened.error().message};
    }
    for (const auto& notice : opened->notices) logLine(notice);
    return {std::move(opened->store), std::string()};
}

#if AMBLA_HAS_FTMS_SERVER
// The pages hear that a fitness app took the belt or gave it back: a line of their journal and
// a message they can show beside their own buttons (which keep working).
void tellDriver(Hub& hub, std::string_view app, bool driving) {
    const std::string who = app.empty() ? std::string("une application de sport") : "l'application " + std::string(app);
    hub.publishLog("i", driving ? "FTMS : " + who + " pilote le tapis" : "FTMS : " + who + " ne pilote plus le tapis");
    std::string message = "{\"type\":\"driver\",\"driver\":\"ftms\",\"name\":";
    appendJsonString(message, app);
    message += driving ? ",\"driving\":true}" : ",\"driving\":false}";
    hub.publishMessage(makeMessage(std::move(message)));
}
#endif

// Fitness apps and watches see the treadmill through the bridge (Linux, BlueZ): the server, or
// the banner's line that says why not.
struct Fitness {
#if AMBLA_HAS_FTMS_SERVER
    std::unique_ptr<ftms::FitnessServer> server;
#endif
    std::string bannerLine;
};

Fitness openFitness(const app::Options& options, Hub& hub) {
    Fitness fitness;
    if (options.ftms == "off") return fitness;
#if AMBLA_HAS_FTMS_SERVER
    ftms::ServerSettings settings;
    // "-ftms hci1" serves on another adapter than the treadmill's.
    settings.adapter = options.ftms == "on" ? options.adapter : options.ftms;
    settings.verbose = options.verbose;
    ftms::ServerEvents events;
    events.log = [](std::string_view line) { logLine(line); };
    events.driver = [&hub](std::string_view app, bool driving) { tellDriver(hub, app, driving); };
    auto opened = ftms::FitnessServer::open(settings, std::move(events));
    if (!opened) {
        fitness.bannerLine = "non — " + opened.error().message;
        return fitness;
    }
    fitness.server = std::move(*opened);
    const std::string& adapter = fitness.server->adapterName();
    fitness.bannerLine = "« " + ftms::advertisedName("") + " » suivi du nom du tapis" +
                         (adapter.empty() ? std::string(" (bluetoothd tarde : le journal dira où)") : ", sur " + adapter) +
                         ", tant qu'un tapis est connecté";
#else
    static_cast<void>(hub);
    fitness.bannerLine = "non disponible sur ce système";
#endif
    return fitness;
}

// Apps lose the machine: advertisement and services withdrawn, its thread joined; before the
// keeper it sends orders to goes.
void closeFitness(Fitness& fitness) {
#if AMBLA_HAS_FTMS_SERVER
    if (fitness.server) fitness.server->close();
#else
    static_cast<void>(fitness);
#endif
}

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void writeErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    app::ignoreBrokenPipe();

    auto parsed = app::parseOptions(std::vector<std::string>(argv, argv + argc));
    if (!parsed.options) {
        writeOut(parsed.standardOutput);
        writeErr(parsed.errorOutput);
        return parsed.exitStatus;
    }
    const app::Options options = *parsed.options;

    app::prepareConsole();

    http::FileTree tree(http::embeddedWebFiles());
    if (!tree.read("index.html")) {
        logLine("ressources embarquées illisibles : index.html absent");
        return 1;
    }

    auto code = pairingCode(options);
    if (!code) {
        logLine(code.error().message);
        return 1;
    }

    Hub hub;
    // With -v the narrator sits between the link manager and the hub and watches browsers.
    app::Narrator narrator(hub);
    if (options.verbose) hub.watcher = &narrator;
    auto chosen = chooseCentral(options.adapter);
    // The walk keeper reads beside the relay: every event passes through it on its way to the hub.
    auto [walkStore, storeProblem] = openWalkStore();
    walks::KeeperSettings keeperSettings;
    keeperSettings.autoConnect = options.autoConnect;
    // Fitness apps: advertised while a treadmill is connected; their orders go through the keeper.
    Fitness fitness = openFitness(options, hub);
#if AMBLA_HAS_FTMS_SERVER
    // Apps get the treadmill's figures about once a second, whether a page asks or not.
    if (fitness.server) keeperSettings.pagesQuiet = std::chrono::milliseconds(1000);
#endif
    walks::WalkKeeper keeper(options.verbose ? static_cast<ble::LinkEvents&>(narrator) : hub, keeperSettings,
                             std::move(walkStore), storeProblem);
    WalkMessages walkMessages(hub);
    keeper.addObserver(walkMessages);
    auto link = ble::LinkManager::create(keeper, options.name, std::move(chosen.central), linkTiming(), stopsTheBelt);
    keeper.attach(*link);

    // Home Assistant over MQTT: follows the keeper, drives the belt through it.
#if AMBLA_HAS_MQTT
    std::optional<app::HomeAssistantFeed> homeFeed;
    std::unique_ptr<mqtt::HomeAssistant> home;
    if (!options.mqtt.empty()) {
        auto broker = app::brokerSettings(options.mqtt, options.mqttCa);
        if (!broker) {
            logLine(broker.error().message);
            keeper.close();
            closeFitness(fitness);
            return 1;
        }
        homeFeed.emplace(keeper, *app::parseDailyGoal(options.goal));
        boost::system::error_code hostError;
        home = std::make_unique<mqtt::HomeAssistant>(std::move(*broker),
                                                     mqtt::bridgeId(boost::asio::ip::host_name(hostError)),
                                                     AMBLA_VERSION, *homeFeed, [](std::string_view line) { logLine(line); });
        homeFeed->attach(*home);
        keeper.addObserver(*homeFeed);
        if (auto started = home->start(); !started) {
            logLine(started.error().message);
            keeper.close();
            closeFitness(fitness);
            return 1;
        }
    }
#else
    if (!options.mqtt.empty()) logLine("MQTT : non disponible dans cette version du pont, -mqtt ignoré");
#endif
#if AMBLA_HAS_FTMS_SERVER
    if (fitness.server) {
        fitness.server->attach(keeper);
        keeper.addObserver(*fitness.server);
    }
#endif
    keeper.start();

    http::ServerSettings settings;
    settings.tree = std::move(tree);
    settings.self = http::SelfDownload{app::executablePath, app::commandName()};
    boost::system::error_code nameError;
    settings.hosts = http::HostAllowList(boost::asio::ip::host_name(nameError), http::splitHostNames(options.host));
    settings.pairingCode = *code;
    applyTestSettings(settings);
    settings.walks = &keeper;
    http::Server server(std::move(settings), hub, keeper);

    auto port = server.listen(options.addr);
    if (!port) {
        const std::string& message = port.error().message;
        writeErr("\nImpossible d'ouvrir le port " + options.addr + " : " + message + "\n");
        if (message.find("in use") != std::string::npos || message.find("permission denied") != std::string::npos) {
            writeErr(std::string("Une autre application utilise peut-être ce port. Essaie : ") + app::commandName() +
                     " -addr :8081\n");
        }
        // The keeper stops driving the link before either goes.
        keeper.close();
        closeFitness(fitness);
        // Under a service manager nobody presses Enter, and a failure lets it try again later.
        if (app::underServiceManager()) return 1;
        app::waitExit();
        return 1;
    }

    // From here on the first interrupt asks for a graceful stop; later ones are swallowed. In
    // place before the banner: whoever reads the address from it may stop the bridge at once.
    boost::asio::io_context signals;
    boost::asio::signal_set interrupts(signals);
    for (int number : app::interruptSignals()) interrupts.add(number);
    bool interrupted = false;
    interrupts.async_wait([&](const boost::system::error_code&, int) { interrupted = true; });

    app::banner(*port, link->info(), app::isLoopbackListen(options.addr), chosen.simulation, code->value_or(""),
                fitness.bannerLine);

    server.serve();
    while (!interrupted) signals.run_one();

    writeOut("\narrêt…\n");
    // Nothing new comes in; requests in progress get their answers.
    server.shutdown(std::chrono::seconds(3));

    // The walk in progress ends and is stored, while the link still holds the treadmill.
    keeper.close();
#if AMBLA_HAS_MQTT
    // Home Assistant hears the bridge leave (its availability offline) rather than its will.
    if (home) home->stop();
#endif
    // Apps lose the machine before the treadmill goes.
    app::endWithin(std::chrono::seconds(8), "le retrait du service FTMS", [&] { closeFitness(fitness); });

    // The treadmill is released (BlueZ: Disconnect) so that its own app can take it at once. The
    // bound covers one call to bluetoothd (5 s and its margin) and a scan's stop.
    app::endWithin(std::chrono::seconds(8), "la libération du tapis Bluetooth", [&] { link->close(); });
    // The browsers' sessions end with the pool; nothing of the link answers them any more.
    app::endWithin(std::chrono::seconds(3), "l'arrêt des fils du serveur HTTP", [&] { server.stop(); });
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}

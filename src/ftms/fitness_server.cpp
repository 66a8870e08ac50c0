#include "ftms/fitness_server.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <utility>

#include "ble/bluez/bluez_bus_loop.hpp"
#include "ble/bluez/bluez_objects.hpp"
#include "ble/bluez/gatt_application.hpp"
#include "ble/bluez/le_advertisement.hpp"
#include "ble/central.hpp"
#include "ble/transports.hpp"
#include "common/text.hpp"
#include "ftms/control_point.hpp"
#include "ftms/fitness_machine.hpp"
#include "pad/action.hpp"
#include "pad/frames.hpp"

namespace ambla::ftms {

namespace bluez = ble::bluez;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRoot = "/org/ambla/ftms";
constexpr const char* kAdvertisementPath = "/org/ambla/ftms/advertisement";
// The start-up waits this long for bluetoothd to name the adapter; a slower answer is taken
// later, on the server's thread, so that the banner never waits on bluetoothd.
constexpr auto kOpenWait = 2s;
constexpr const char* kLate = "bluetoothd tarde à répondre";
constexpr auto kCloseLimit = 6s;
// Treadmill Data and RSC Measurement go out about once a second, however often pages ask.
constexpr auto kDataEvery = 900ms;
// An advertisement holds 31 bytes: flags (3), the two 16-bit service UUIDs (6), the fitness
// machine's service data (7) and the name's header (2) leave 13 for the name itself. bluetoothd
// moves a longer name to the scan response where it can; where it refuses, the name is cut.
constexpr std::size_t kNameInAdvertisement = 13;

std::string uuid16(std::uint16_t value) {
    std::string text = "0000xxxx-0000-1000-8000-00805f9b34fb";
    for (int i = 0; i < 4; ++i) text[4 + i] = hexDigit(value >> (12 - 4 * i));
    return text;
}

Bytes textBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" → "AA:BB:CC:DD:EE:FF".
std::string addressOfDevicePath(const std::string& path) {
    const auto at = path.rfind("/dev_");
    if (at == std::string::npos) return {};
    std::string address = path.substr(at + 5);
    std::replace(address.begin(), address.end(), '_', ':');
    return upper(address);
}

bool envelopedTransport(const std::string& id) {
    for (const auto& transport : ble::transportTable()) {
        if (transport.ID == id) return transport.Enveloped;
    }
    return false;
}

bool moving(pad::BeltState belt) {
    return belt == pad::BeltState::Running || belt == pad::BeltState::Starting;
}

pad::Action actionOf(BeltOrder order) {
    switch (order) {
        case BeltOrder::Start:
            return pad::Action::Start;
        case BeltOrder::Pause:
            return pad::Action::Pause;
        case BeltOrder::SetSpeed:
            return pad::Action::SetSpeed;
        case BeltOrder::Stop:
        case BeltOrder::None:
            break;
    }
    return pad::Action::Stop;
}

// A written value that asks for a stop (not a pause).
bool asksStop(std::span<const std::uint8_t> value) {
    return value.size() == 2 && value[0] == static_cast<std::uint8_t>(OpCode::StopOrPause) && value[1] == 0x01;
}

// The adapter to serve on: the one named, or the first that can both serve GATT and advertise.
Expected<std::string> chooseAdapter(sdbus::IConnection& connection, const std::string& wanted) {
    bluez::ManagedObjects objects;
    try {
        auto root = sdbus::createProxy(connection, bluez::kBluez, "/");
        root->callMethod("GetManagedObjects")
            .onInterface(bluez::kObjectManager)
            .withTimeout(bluez::kCallLimit)
            .storeResultsTo(objects);
    } catch (const sdbus::Error& error) {
        return Error{"bluetoothd ne répond pas : " + bluez::describe(error)};
    }
    bool anyAdapter = false;
    for (const auto& [path, interfaces] : objects) {
        if (!interfaces.count(bluez::kAdapter)) continue;
        anyAdapter = true;
        const std::string text = path;
        const std::string name = text.substr(text.rfind('/') + 1);
        if (!wanted.empty() && name != wanted) continue;
        const bool able = interfaces.count("org.bluez.GattManager1") && interfaces.count("org.bluez.LEAdvertisingManager1");
        if (able) return text;
        if (!wanted.empty()) return Error{"l'adaptateur " + name + " ne sait pas annoncer de service (est-il allumé ?)"};
    }
    if (!wanted.empty()) return Error{"aucun adaptateur " + wanted + " : BlueZ ne le connaît pas"};
    if (anyAdapter) return Error{"aucun adaptateur ne sait annoncer de service (sont-ils allumés ?)"};
    return Error{"aucun adaptateur Bluetooth : BlueZ n'en signale aucun"};
}

}  // namespace

std::string advertisedName(std::string_view treadmill) {
    return treadmill.empty() ? std::string("Ambla") : "Ambla " + std::string(treadmill);
}

// Everything below lives on the loop thread, but for the loop itself and the settings.
struct FitnessServer::Impl {
    ble::LinkControl* belt = nullptr;  // set before the keeper starts
    ServerSettings settings;
    ServerEvents events;
    std::shared_ptr<bluez::BusLoop> loop;
    std::string adapterPath;
    std::string adapterName;
    std::string openProblem;  // why no adapter was chosen

    // Loop thread only.
    std::unique_ptr<bluez::GattApplication> application;
    std::unique_ptr<bluez::LeAdvertisement> advertisement;
    std::size_t treadmillDataIndex = 0, controlPointIndex = 0, machineStatusIndex = 0, rscMeasurementIndex = 0;
    std::uint64_t generation = 0;  // moves on each time serving starts or stops
    bool serving = false;          // wanted: a treadmill is connected
    bool registered = false;       // bluetoothd holds the application
    bool announced = false;        // and the advertisement
    std::string treadmillName, treadmillAddress;
    bool enveloped = false;
    std::uint8_t sequence = 0;
    BeltView view;
    ControlPoint control;
    MachineStatus machineStatus;
    CadenceMeter cadence;
    std::optional<walks::LiveWalk> walk;
    Clock::time_point lastData{};
    int ordersInFlight = 0;
    std::map<std::string, std::string> apps;  // device path → name, while connected to us
    std::string driverName;

    Impl(ServerSettings settings, ServerEvents events) : settings(std::move(settings)), events(std::move(events)) {}

    void log(const std::string& line) {
        if (events.log) events.log(line);
    }

    void build() {
        application = std::make_unique<bluez::GattApplication>(loop->connection(), kRoot);
        using Definition = bluez::CharacteristicDefinition;
        constexpr std::uint32_t kRead = 0x02;
        std::vector<Definition> fitness;
        fitness.push_back(Definition{uuid16(kFitnessMachineFeature), kRead, {[] { return fitnessMachineFeature(); }, {}}});
        fitness.push_back(Definition{uuid16(kTreadmillData), ble::kPropNotify, {}});
        fitness.push_back(Definition{uuid16(kSupportedSpeedRange), kRead,
                               {[this] { return supportedSpeedRange(view.minKmh, view.maxKmh); }, {}}});
        Definition control{uuid16(kFitnessMachineControlPoint), ble::kPropWrite | ble::kPropIndicate, {}};
        control.handlers.onWrite = [this](std::span<const std::uint8_t> value, bool) { onControlWrite(value); };
        fitness.push_back(std::move(control));
        fitness.push_back(Definition{uuid16(kFitnessMachineStatus), ble::kPropNotify, {}});
        const std::size_t first = application->addService(uuid16(kFitnessMachineService), std::move(fitness));
        treadmillDataIndex = first + 1;
        controlPointIndex = first + 3;
        machineStatusIndex = first + 4;

        std::vector<Definition> running;
        running.push_back(Definition{uuid16(kRscMeasurement), ble::kPropNotify, {}});
        running.push_back(Definition{uuid16(kRscFeature), kRead, {[] { return rscFeature(); }, {}}});
        rscMeasurementIndex = application->addService(uuid16(kRunningSpeedAndCadenceService), std::move(running));

        std::vector<Definition> information;
        information.push_back(Definition{uuid16(0x2A29), kRead, {[] { return textBytes("Ambla"); }, {}}});  // manufacturer
        information.push_back(Definition{uuid16(0x2A24), kRead, {[this] { return textBytes(treadmillName); }, {}}});  // model
        information.push_back(Definition{uuid16(0x2A28), kRead, {[] { return textBytes(AMBLA_VERSION); }, {}}});  // software
        application->addService(uuid16(kDeviceInformationService), std::move(information));

        // Apps that connect to the adapter and leave it.
        loop->addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                       "member='PropertiesChanged',path_namespace='" + adapterPath + "'",
                       [this](sdbus::Message& message) { onDeviceChange(message); });
        // An app bluetoothd had never met is announced already connected, with no change to tell.
        loop->addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
                       "member='InterfacesAdded'",
                       [this](sdbus::Message& message) { onDeviceAdded(message); });
    }

    // ---- The treadmill

    void onLink(const ble::BleState& state) {
        enveloped = envelopedTransport(state.Transport);
        if (state.Status == "connected") {
            view.connected = true;
            treadmillName = state.Device;
            treadmillAddress = upper(state.Address);
            startServing();
        } else if (view.connected || serving) {
            view.connected = false;
            stopServing();
        }
    }

    void onReading(const walks::BeltReading& reading) {
        const auto& status = reading.status;
        view.belt = status.belt;
        view.targetKmh = status.targetKmh;
        if (status.maxKmh > view.minKmh) view.maxKmh = status.maxKmh;
        if (!registered) return;
        for (auto& told : machineStatus.observe(status.belt, status.targetKmh)) {
            application->notify(machineStatusIndex, std::move(told));
        }
        const double speed = moving(status.belt) ? status.speedKmh : 0.0;
        const std::uint8_t stepsPerMinute = cadence.update(status.steps, status.durationS, speed);
        const auto now = Clock::now();
        if (now - lastData < kDataEvery) return;
        lastData = now;
        // The walk's own totals run on across a counter that restarted; the treadmill's do not.
        Figures figures{speed, status.distanceM, status.kcal, static_cast<std::uint32_t>(status.durationS),
                        status.steps};
        if (walk) {
            figures.distanceM = static_cast<std::uint32_t>(walk->distanceM);
            figures.kcal = static_cast<std::uint32_t>(walk->kcal);
            figures.elapsedS = static_cast<std::uint32_t>(walk->durationS);
        }
        application->notify(treadmillDataIndex, treadmillData(figures));
        application->notify(rscMeasurementIndex, rscMeasurement(speed, stepsPerMinute, figures.distanceM));
    }

    // ---- Serving while a treadmill is connected

    void startServing() {
        if (serving || !application) return;
        serving = true;
        const auto current = ++generation;
        application->registerWith(adapterPath, [this, current](Status outcome) {
            if (current != generation) {
                // The treadmill went while bluetoothd read the services.
                if (outcome.ok()) application->unregister();
                return;
            }
            if (outcome.failed()) {
                log("FTMS : " + outcome.error().message);
                return;
            }
            registered = true;
            machineStatus.forget();
            advertise(advertisedName(treadmillName), current);
        });
    }

    void advertise(const std::string& name, std::uint64_t current) {
        bluez::AdvertisementData data;
        data.localName = name;
        data.serviceUuids = {uuid16(kFitnessMachineService), uuid16(kRunningSpeedAndCadenceService)};
        data.serviceData[uuid16(kFitnessMachineService)] = advertisedServiceData();
        // Apps and watches that search without naming a service find it too.
        data.discoverable = true;
        // One object per path: the one it replaces goes first.
        advertisement.reset();
        advertisement = std::make_unique<bluez::LeAdvertisement>(loop->connection(), kAdvertisementPath, data);
        advertisement->registerWith(adapterPath, [this, name, current](Status outcome) {
            if (current != generation) {
                if (outcome.ok()) advertisement->unregister();
                return;
            }
            if (outcome.failed()) {
                if (name.size() > kNameInAdvertisement) {
                    // Not from within the reply of the advertisement that the retry replaces.
                    loop->post([this, name, current] {
                        if (current == generation) advertise(name.substr(0, kNameInAdvertisement), current);
                    });
                    return;
                }
                log("FTMS : " + outcome.error().message);
                return;
            }
            announced = true;
            log("FTMS : les applis de sport voient le tapis sous « " + name + " » (" + adapterName + ")");
        });
    }

    void stopServing() {
        if (!serving) return;
        serving = false;
        ++generation;
        if (advertisement) advertisement->unregister();
        advertisement.reset();
        if (registered) application->unregister();
        const bool wasAnnounced = announced;
        registered = announced = false;
        // The apps' connections end with the treadmill's: they hear it, rather than a machine
        // that stays silent.
        for (const auto& [path, name] : apps) {
            loop->callAsync(path, bluez::kDevice, "Disconnect", bluez::kCallLimit, [](const sdbus::Error*) {});
        }
        giveBackControl();
        cadence = CadenceMeter{};
        walk.reset();
        if (wasAnnounced) log("FTMS : plus d'annonce, le tapis n'est plus connecté");
    }

    void giveBackControl() {
        const bool was = control.controlled();
        control.release();
        if (was && events.driver) events.driver(driverName, false);
    }

    // ---- The control point

    void onControlWrite(std::span<const std::uint8_t> value) {
        // A command whose answer could not be indicated is refused, not carried out blind:
        // BlueZ turns this error into "client characteristic configuration improperly
        // configured" (0xFD) where it knows the name, else into an unlikely error. A stop is
        // still carried out: it is never held back.
        if (!application->notifying(controlPointIndex) && !asksStop(value)) {
            throw sdbus::Error("org.bluez.Error.ImproperlyConfigured",
                               "les indications du point de contrôle ne sont pas activées");
        }
        // One procedure at a time, as the Bluetooth SIG asks of a client; a stop is never held back.
        if (ordersInFlight > 0 && !asksStop(value)) {
            throw sdbus::Error("org.bluez.Error.InProgress", "une commande est déjà en cours");
        }
        auto outcome = control.handle(value, view);
        if (outcome.opCode == static_cast<std::uint8_t>(OpCode::RequestControl) &&
            outcome.result == ResultCode::Success) {
            driverName = appNames();
            if (events.driver) events.driver(driverName, true);
        }
        if (outcome.opCode == static_cast<std::uint8_t>(OpCode::Reset) && outcome.result == ResultCode::Success &&
            events.driver) {
            events.driver(driverName, false);
        }
        if (outcome.order == BeltOrder::None || !belt) {
            // Answered after the write's own reply has gone.
            loop->post([this, outcome] { answer(outcome, ok()); });
            return;
        }
        ++ordersInFlight;
        const auto frame = pad::forTransport(pad::buildAction(actionOf(outcome.order), outcome.kmh > 0 ? outcome.kmh : 1.0),
                                             enveloped, sequence++);
        std::weak_ptr<bluez::BusLoop> weakLoop = loop;
        belt->write(frame, [this, weakLoop, outcome](Status written) {
            if (auto alive = weakLoop.lock()) {
                alive->post([this, outcome, written] {
                    --ordersInFlight;
                    answer(outcome, written);
                });
            }
        });
    }

    void answer(ControlOutcome outcome, const Status& written) {
        if (!registered) return;
        if (written.failed()) {
            outcome.result = ResultCode::OperationFailed;
            if (settings.verbose) log("FTMS : commande refusée par le tapis : " + written.error().message);
        }
        application->notify(controlPointIndex, outcome.response());
        if (outcome.result == ResultCode::Success && outcome.status) {
            application->notify(machineStatusIndex, *outcome.status);
        }
    }

    // ---- Apps

    std::string appNames() const {
        std::string names;
        for (const auto& [path, name] : apps) {
            if (!names.empty()) names += ", ";
            names += name.empty() ? addressOfDevicePath(path) : name;
        }
        return names;
    }

    void onDeviceChange(sdbus::Message& message) {
        std::string interface;
        bluez::Properties changed;
        std::vector<std::string> invalidated;
        message >> interface >> changed >> invalidated;
        if (interface == bluez::kAdapter) {
            // The adapter switched off and on: bluetoothd dropped the advertisement with the power.
            const auto powered = bluez::propertyValue<bool>(changed, "Powered");
            if (powered && *powered && registered && advertisement && advertisement->released()) {
                const auto current = generation;
                loop->post([this, current] {
                    if (current == generation) advertise(advertisedName(treadmillName), current);
                });
            }
            return;
        }
        if (interface != bluez::kDevice) return;
        const auto connected = bluez::propertyValue<bool>(changed, "Connected");
        if (!connected) return;
        const std::string path = message.getPath();
        if (*connected) {
            appConnected(path);
        } else {
            appLeft(path);
        }
    }

    void onDeviceAdded(sdbus::Message& message) {
        sdbus::ObjectPath path;
        bluez::Interfaces interfaces;
        message >> path >> interfaces;
        const auto device = interfaces.find(bluez::kDevice);
        if (device == interfaces.end() || !std::string(path).starts_with(adapterPath + "/")) return;
        const auto connected = bluez::propertyValue<bool>(device->second, "Connected");
        if (connected && *connected) appConnected(path);
    }

    void appConnected(const std::string& path) {
        const std::string address = addressOfDevicePath(path);
        if (address.empty() || address == treadmillAddress) return;
        if (!registered || apps.count(path)) return;
        apps[path] = "";
        // The app's name, for the log and the pages, once bluetoothd gives it.
        loop->callAsync<sdbus::Variant>(
            path, bluez::kProperties, "Get", bluez::kCallLimit,
            [this, path, address](const sdbus::Error* error, sdbus::Variant alias) {
                std::string name;
                if (!error && alias.containsValueOfType<std::string>()) name = alias.get<std::string>();
                const auto it = apps.find(path);
                if (it != apps.end()) it->second = name;
                if (settings.verbose) {
                    log("FTMS : application connectée : " + (name.empty() ? address : name + " (" + address + ")"));
                }
            },
            std::string(bluez::kDevice), std::string("Alias"));
    }

    void appLeft(const std::string& path) {
        const std::string address = addressOfDevicePath(path);
        const auto it = apps.find(path);
        if (it == apps.end()) return;
        const std::string name = it->second.empty() ? address : it->second + " (" + address + ")";
        apps.erase(it);
        if (settings.verbose) log("FTMS : application partie : " + name);
        if (apps.empty()) giveBackControl();
    }

    void shutDown() {
        stopServing();
        application.reset();
    }
};

Expected<std::unique_ptr<FitnessServer>> FitnessServer::open(ServerSettings settings, ServerEvents events) {
    auto loop = bluez::BusLoop::open();
    if (!loop) return loop.error();
    auto impl = std::make_unique<Impl>(std::move(settings), std::move(events));
    impl->loop = std::shared_ptr<bluez::BusLoop>(std::move(*loop));
    Impl* raw = impl.get();
    const Status built = impl->loop->ask<Status>(kOpenWait, Status{Error{kLate}}, [raw](auto done) {
        auto adapter = chooseAdapter(raw->loop->connection(), raw->settings.adapter);
        if (!adapter) {
            raw->openProblem = adapter.error().message;
            done(Status{adapter.error()});
            return;
        }
        raw->adapterPath = *adapter;
        raw->adapterName = adapter->substr(adapter->rfind('/') + 1);
        raw->build();
        // A treadmill that connected while bluetoothd was slow to answer.
        if (raw->view.connected) raw->startServing();
        done(ok());
    });
    if (built.failed() && built.error().message == kLate) {
        // Runs after the choice, whenever bluetoothd answers: its outcome goes to the log.
        impl->loop->post([raw] {
            if (raw->application) {
                raw->log("FTMS : prêt sur " + raw->adapterName);
            } else {
                raw->log("FTMS : " + raw->openProblem);
            }
        });
        return std::unique_ptr<FitnessServer>(new FitnessServer(std::move(impl), ""));
    }
    if (built.failed()) {
        impl->loop->stop();
        impl->application.reset();
        return built.error();
    }
    std::string shown = impl->adapterName;
    return std::unique_ptr<FitnessServer>(new FitnessServer(std::move(impl), std::move(shown)));
}

FitnessServer::FitnessServer(std::unique_ptr<Impl> impl, std::string adapterName)
    : impl_(std::move(impl)), adapterName_(std::move(adapterName)) {}

FitnessServer::~FitnessServer() {
    close();
}

void FitnessServer::attach(ble::LinkControl& belt) {
    impl_->belt = &belt;
}

const std::string& FitnessServer::adapterName() const {
    return adapterName_;
}

void FitnessServer::close() {
    if (!impl_->loop) return;
    Impl* raw = impl_.get();
    impl_->loop->settle(kCloseLimit, [raw](auto done) {
        raw->shutDown();
        done(ok());
    });
    impl_->loop->stop();
    // The loop has ended: what was made from its connection goes before it.
    impl_->advertisement.reset();
    impl_->application.reset();
    impl_->loop.reset();
}

void FitnessServer::statusRead(const walks::BeltReading& reading) {
    Impl* raw = impl_.get();
    if (impl_->loop) impl_->loop->post([raw, reading] { raw->onReading(reading); });
}

void FitnessServer::linkChanged(const ble::BleState& state) {
    Impl* raw = impl_.get();
    if (impl_->loop) impl_->loop->post([raw, state] { raw->onLink(state); });
}

void FitnessServer::walkChanged(const std::optional<walks::LiveWalk>& walk) {
    Impl* raw = impl_.get();
    if (impl_->loop) impl_->loop->post([raw, walk] { raw->walk = walk; });
}

}  // namespace ambla::ftms

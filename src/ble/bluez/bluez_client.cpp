#include "ble/bluez/bluez_client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include "ble/bluez/bluez_text.hpp"

namespace ambla::ble::bluez {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";

constexpr auto kCallLimit = 5s;      // ordinary questions to bluetoothd
constexpr auto kConnectLimit = 10s;  // the link must be up by then
constexpr auto kResolveLimit = 15s;  // GATT discovery after the link is up
constexpr auto kWriteLimit = 10s;
constexpr auto kStopLimit = 2s;
constexpr auto kMargin = 1s;  // waiting threads give the loop's own time-outs a head start
// bluetoothd may still announce the end of an earlier discovery just after ours started.
constexpr auto kDiscoveringGrace = 1s;

constexpr const char* kConnectTimeout = "timeout on Connect";

std::string describe(const sdbus::Error& error) {
    return describeError(error.getName(), error.getMessage());
}

template <class T>
std::optional<T> take(const std::map<std::string, sdbus::Variant>& properties, const char* key) {
    const auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    try {
        if (!it->second.containsValueOfType<T>()) return std::nullopt;
        return it->second.get<T>();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

bool isUnder(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

bool sameAddress(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// ---- Loop thread machinery ---------------------------------------------------------------

template <class R>
void BluezClient::Completion<R>::operator()(R result) const {
    std::lock_guard lock(rendezvous_->mutex);
    if (!slot_->has_value()) slot_->emplace(std::move(result));
    rendezvous_->changed.notify_all();
}

Expected<std::unique_ptr<BluezClient>> BluezClient::open() {
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& error) {
        return Error{"le bus système D-Bus est injoignable (" + error.getMessage() + ")"};
    }
    std::unique_ptr<BluezClient> client(new BluezClient(std::move(connection)));
    if (client->wakeFd_ < 0 || !client->thread_.joinable()) {
        return Error{"impossible de préparer la boucle D-Bus (" + std::string(std::strerror(errno)) + ")"};
    }
    const Status installed = client->ask<Status>(kCallLimit, failure("le bus système D-Bus ne répond pas"),
                                                 [raw = client.get()](Completion<Status> done) {
                                                     raw->installMatches();
                                                     done(ok());
                                                 });
    if (installed) return *installed;
    return client;
}

BluezClient::BluezClient(std::unique_ptr<sdbus::IConnection> connection) : connection_(std::move(connection)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ >= 0) thread_ = std::thread([this] { run(); });
}

BluezClient::~BluezClient() {
    if (thread_.joinable()) stop();
    // The loop has ended: what it owned goes before the connection it was made from.
    subscriptions_.clear();
    resolvedWaiters_.clear();
    scan_.reset();
    proxies_.clear();
    matches_.clear();
    connection_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void BluezClient::stop() {
    // A discovery that its caller never stopped ends here, not in bluetoothd's hands.
    ask<Status>(kStopLimit + kMargin, ok(), [this](Completion<Status> done) {
        if (!scan_) {
            done(ok());
            return;
        }
        auto session = scan_;
        session->finished = true;
        scan_.reset();
        if (!session->started || !bluezPresent_) {
            done(ok());
            return;
        }
        callAsync<>(session->adapter, kAdapter, "StopDiscovery", kStopLimit,
                    [done](const sdbus::Error*) { done(ok()); });
    });
    {
        std::lock_guard lock(rendezvous_->mutex);
        stopping_ = true;
    }
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    }
    thread_.join();
}

void BluezClient::run() {
    // Driving sd-bus by poll keeps every failure of the bus a catchable exception; its own
    // event loop thread aborts the process when the bus daemon goes away.
    try {
        for (;;) {
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard lock(rendezvous_->mutex);
                if (stopping_) return;
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) {
                try {
                    job();
                } catch (const std::exception&) {
                    // A job that cannot reach bluetoothd changes nothing; a dead bus shows below.
                }
            }
            while (connection_->processPendingRequest()) {}
            const auto pollData = connection_->getEventLoopPollData();
            pollfd fds[2] = {{pollData.fd, pollData.events, 0}, {wakeFd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, pollData.getPollTimeout());
            if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
            }
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                while (connection_->processPendingRequest()) {}
                throw std::system_error(ECONNRESET, std::generic_category(), "bus socket closed");
            }
        }
    } catch (const sdbus::Error& error) {
        die(Error{"connexion au bus système perdue (" + error.getMessage() + ")"});
    } catch (const std::exception& error) {
        die(Error{"connexion au bus système perdue (" + std::string(error.what()) + ")"});
    }
}

void BluezClient::die(Error reason) {
    std::lock_guard lock(rendezvous_->mutex);
    if (!rendezvous_->death) rendezvous_->death = std::move(reason);
    jobs_.clear();
    rendezvous_->changed.notify_all();
}

bool BluezClient::post(std::function<void()> job) {
    {
        std::lock_guard lock(rendezvous_->mutex);
        if (rendezvous_->death || stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    return true;
}

template <class R, class Work>
R BluezClient::ask(std::chrono::milliseconds limit, R onTimeout, Work work) {
    if (std::this_thread::get_id() == thread_.get_id()) {
        return R{Error{"appel bloquant depuis la boucle D-Bus"}};
    }
    auto slot = std::make_shared<std::optional<R>>();
    Completion<R> done(rendezvous_, slot);
    const bool queued = post([work = std::move(work), done]() mutable {
        try {
            work(done);
        } catch (const sdbus::Error& error) {
            done(R{Error{describe(error)}});
        } catch (const std::exception& error) {
            done(R{Error{std::string("erreur interne du client BlueZ : ") + error.what()}});
        }
    });
    std::unique_lock lock(rendezvous_->mutex);
    if (!queued && !rendezvous_->death) return R{Error{"le client BlueZ est arrêté"}};
    rendezvous_->changed.wait_until(lock, std::chrono::steady_clock::now() + limit,
                                    [&] { return slot->has_value() || rendezvous_->death.has_value(); });
    if (slot->has_value()) return std::move(**slot);
    if (rendezvous_->death) return R{*rendezvous_->death};
    return onTimeout;
}

template <class... Out, class Done, class... In>
void BluezClient::callAsync(const std::string& path, const std::string& interface, const std::string& method,
                            std::chrono::milliseconds limit, Done done, In&&... in) {
    auto& entry = proxyFor(path);
    ++entry.pending;
    try {
        entry.proxy->callMethodAsync(method)
            .onInterface(interface)
            .withTimeout(limit)
            .withArguments(std::forward<In>(in)...)
            .uponReplyInvoke([this, path, done](const sdbus::Error* error, Out... out) {
                releaseProxy(path);
                try {
                    done(error, std::move(out)...);
                } catch (...) {
                    // A reply handler never lets an exception into sd-bus's dispatch.
                }
            });
    } catch (const sdbus::Error& error) {
        releaseProxy(path);
        done(&error, Out{}...);
    }
}

BluezClient::ProxyEntry& BluezClient::proxyFor(const std::string& path) {
    auto& entry = proxies_[path];
    if (!entry.proxy) entry.proxy = sdbus::createProxy(*connection_, kBluez, path);
    entry.stale = false;
    return entry;
}

void BluezClient::releaseProxy(const std::string& path) {
    const auto it = proxies_.find(path);
    if (it == proxies_.end()) return;
    --it->second.pending;
    if (it->second.stale && it->second.pending == 0) forgetProxies(path);
}

void BluezClient::forgetProxies(const std::string& prefix) {
    for (auto& [path, entry] : proxies_) {
        if (path == prefix || isUnder(path, prefix)) entry.stale = true;
    }
    // Never destroyed on the spot: the caller may be running inside one of their callbacks.
    post([this] {
        for (auto it = proxies_.begin(); it != proxies_.end();) {
            if (it->second.stale && it->second.pending == 0) {
                it = proxies_.erase(it);
            } else {
                ++it;
            }
        }
    });
}

// ---- Loop thread: BlueZ's signals and the device cache --------------------------------------

void BluezClient::installMatches() {
    auto guard = [this](void (BluezClient::*handler)(sdbus::Message&)) {
        return [this, handler](sdbus::Message& message) {
            try {
                (this->*handler)(message);
            } catch (...) {
                // A malformed signal is dropped; nothing may escape into sd-bus's dispatch.
            }
        };
    };
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        guard(&BluezClient::onInterfacesAdded)));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        guard(&BluezClient::onInterfacesRemoved)));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        guard(&BluezClient::onPropertiesChanged)));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        guard(&BluezClient::onNameOwnerChanged)));
}

namespace {

void applyDevice(auto& info, const std::map<std::string, sdbus::Variant>& properties) {
    if (auto v = take<std::string>(properties, "Address")) info.address = *v;
    if (auto v = take<std::string>(properties, "AddressType")) info.addressType = *v;
    if (auto v = take<std::string>(properties, "Name")) info.name = *v;
    if (auto v = take<std::string>(properties, "Alias")) info.alias = *v;
    if (auto v = take<std::int16_t>(properties, "RSSI")) info.rssi = *v;
    if (auto v = take<std::vector<std::string>>(properties, "UUIDs")) info.uuids = *v;
}

}  // namespace

void BluezClient::seed(const ManagedObjects& objects) {
    devices_.clear();
    adapters_.clear();
    for (const auto& [path, interfaces] : objects) {
        if (interfaces.count(kAdapter)) adapters_.insert(path);
        if (const auto device = interfaces.find(kDevice); device != interfaces.end()) {
            applyDevice(devices_[path], device->second);
        }
    }
}

void BluezClient::onInterfacesAdded(sdbus::Message& message) {
    sdbus::ObjectPath path;
    Interfaces interfaces;
    message >> path >> interfaces;
    if (interfaces.count(kAdapter)) adapters_.insert(path);
    const auto device = interfaces.find(kDevice);
    if (device == interfaces.end()) return;
    DeviceInfo info;
    applyDevice(info, device->second);
    devices_[path] = info;
    // A device object born during our discovery was just heard; one without RSSI was not.
    if (scan_ && !scan_->finished && isUnder(path, scan_->adapter) && info.rssi) {
        scan_->heard.insert(path);
        report(path);
    }
}

void BluezClient::onInterfacesRemoved(sdbus::Message& message) {
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    message >> path >> interfaces;
    forgetProxies(path);
    if (std::find(interfaces.begin(), interfaces.end(), kDevice) != interfaces.end()) {
        devices_.erase(path);
        if (scan_) scan_->heard.erase(path);
        finishResolvedWaiters(path, failure("l'appareil a disparu de BlueZ"));
    }
    if (std::find(interfaces.begin(), interfaces.end(), kAdapter) != interfaces.end()) {
        adapters_.erase(path);
        if (scan_ && scan_->adapter == path) endScan("l'adaptateur Bluetooth a disparu");
        if (adapter_ == path) adapter_.clear();
    }
}

void BluezClient::onPropertiesChanged(sdbus::Message& message) {
    std::string interface;
    Properties changed;
    std::vector<std::string> invalidated;
    message >> interface >> changed >> invalidated;
    const std::string path = message.getPath();

    if (interface == kCharacteristic) {
        const auto subscription = subscriptions_.find(path);
        if (subscription == subscriptions_.end()) return;
        if (auto value = take<std::vector<std::uint8_t>>(changed, "Value")) {
            auto onValue = subscription->second.onValue;  // the handler may end the subscription
            try {
                onValue(std::span<const std::uint8_t>(value->data(), value->size()));
            } catch (...) {
                // The receiver's failure is its own; delivery goes on.
            }
        }
        return;
    }

    if (interface == kDevice) {
        updateDevice(path, changed, invalidated);
        return;
    }

    if (interface == kAdapter) {
        if (auto powered = take<bool>(changed, "Powered"); powered && !*powered && scan_ && scan_->adapter == path) {
            endScan("l'adaptateur Bluetooth a été éteint");
        }
        if (auto discovering = take<bool>(changed, "Discovering")) {
            if (!*discovering && scan_ && scan_->adapter == path && scan_->started &&
                std::chrono::steady_clock::now() - scan_->startedAt > kDiscoveringGrace) {
                endScan("la recherche a été arrêtée par le système");
            }
        }
    }
}

void BluezClient::updateDevice(const std::string& path, const Properties& changed,
                               const std::vector<std::string>& invalidated) {
    if (auto resolved = take<bool>(changed, "ServicesResolved"); resolved && *resolved) {
        finishResolvedWaiters(path, ok());
    }
    if (auto connected = take<bool>(changed, "Connected"); connected && !*connected) {
        finishResolvedWaiters(path, failure("l'appareil s'est déconnecté avant la fin de la découverte des services"));
    }

    const auto it = devices_.find(path);
    if (it == devices_.end()) return;
    auto& info = it->second;
    applyDevice(info, changed);
    for (const auto& key : invalidated) {
        if (key == "RSSI") info.rssi.reset();
        if (key == "Name") info.name.reset();
        if (key == "Alias") info.alias.reset();
    }

    if (!scan_ || scan_->finished || !isUnder(path, scan_->adapter)) return;
    // bluetoothd updates RSSI for every advertisement it hears (each one, with
    // DuplicateData); a remembered device is only a candidate once that happens.
    if (changed.count("RSSI") && info.rssi) scan_->heard.insert(path);
    if (!scan_->heard.count(path)) return;
    if (changed.count("RSSI") || changed.count("Name") || changed.count("Alias") || changed.count("UUIDs")) {
        report(path);
    }
}

void BluezClient::report(const std::string& path) {
    const auto it = devices_.find(path);
    if (it == devices_.end() || !scan_) return;
    const auto& info = it->second;
    const auto address = parseAddress(info.address, info.addressType);
    if (!address || !info.rssi) return;
    Advertisement advertisement;
    advertisement.address = *address;
    advertisement.rssi = *info.rssi;
    advertisement.localName = advertisedName(info.name, info.alias, info.address);
    advertisement.serviceUuids = info.uuids;
    auto onResult = scan_->onResult;
    try {
        onResult(advertisement);
    } catch (...) {
        // The receiver's failure is its own; the scan goes on.
    }
}

void BluezClient::onNameOwnerChanged(sdbus::Message& message) {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    if (name != kBluez) return;
    if (!newOwner.empty()) {
        bluezPresent_ = true;
        return;
    }
    // bluetoothd is gone, and with it every object and link it had.
    bluezPresent_ = false;
    endScan("bluetoothd s'est arrêté");
    std::vector<std::string> waiting;
    for (const auto& [path, done] : resolvedWaiters_) waiting.push_back(path);
    for (const auto& path : waiting) finishResolvedWaiters(path, failure("bluetoothd s'est arrêté"));
    devices_.clear();
    adapters_.clear();
    forgetProxies("/");
}

void BluezClient::endScan(const std::string& why) {
    if (!scan_) return;
    Completion<Status>(rendezvous_, scan_->ended)(failure(why));
}

void BluezClient::finishResolvedWaiters(const std::string& devicePath, const Status& result) {
    const auto [first, last] = resolvedWaiters_.equal_range(devicePath);
    std::vector<Completion<Status>> waiting;
    for (auto it = first; it != last; ++it) waiting.push_back(it->second);
    resolvedWaiters_.erase(first, last);
    for (const auto& done : waiting) done(result);
}

Error BluezClient::lostBluez() const {
    return Error{"bluetoothd s'est arrêté"};
}

std::vector<GattObject> BluezClient::gattObjects(const ManagedObjects& objects, const char* interface,
                                                 const char* parentProperty, const std::string& parentPath) {
    std::vector<GattObject> found;
    for (const auto& [path, interfaces] : objects) {
        const auto it = interfaces.find(interface);
        if (it == interfaces.end()) continue;
        const auto parent = take<sdbus::ObjectPath>(it->second, parentProperty);
        if (!parent || *parent != parentPath) continue;
        GattObject object;
        object.path = path;
        object.uuid = lower(take<std::string>(it->second, "UUID").value_or(""));
        object.properties =
            propertyBits(take<std::vector<std::string>>(it->second, "Flags").value_or(std::vector<std::string>{}));
        // The object path carries the attribute handle on every BlueZ version; the Handle
        // property only on recent ones.
        if (auto handle = handleFromPath(path)) {
            object.handle = *handle;
        } else {
            object.handle = take<std::uint16_t>(it->second, "Handle").value_or(0);
        }
        found.push_back(std::move(object));
    }
    std::sort(found.begin(), found.end(), [](const GattObject& a, const GattObject& b) {
        return std::tie(a.handle, a.path) < std::tie(b.handle, b.path);
    });
    return found;
}

// ---- Operations ----------------------------------------------------------------------------

Status BluezClient::findAdapter() {
    return ask<Status>(kCallLimit + kMargin, failure("bluetoothd ne répond pas"), [this](Completion<Status> done) {
        callAsync<ManagedObjects>("/", kObjectManager, "GetManagedObjects", kCallLimit,
                                  [this, done](const sdbus::Error* error, ManagedObjects objects) {
                                      if (error) {
                                          done(failure(describe(*error)));
                                          return;
                                      }
                                      seed(objects);
                                      if (adapters_.empty()) {
                                          done(failure("aucun adaptateur Bluetooth : BlueZ n'en signale aucun"));
                                          return;
                                      }
                                      adapter_ = *adapters_.begin();
                                      done(ok());
                                  });
    });
}

Status BluezClient::scan(const ScanHandler& onResult, std::stop_token stop) {
    if (stop.stop_requested()) return ok();
    auto session = std::make_shared<ScanSession>();
    session->onResult = onResult;
    session->ended = std::make_shared<std::optional<Status>>();

    auto finish = [this, session](Completion<Status> done) {
        session->finished = true;
        if (scan_ == session) scan_.reset();
        if (!session->started || !bluezPresent_) {
            done(ok());
            return;
        }
        callAsync<>(session->adapter, kAdapter, "StopDiscovery", kStopLimit,
                    [done](const sdbus::Error*) { done(ok()); });
    };

    const Status started = ask<Status>(
        kCallLimit * 3 + kMargin, failure("BlueZ n'a pas répondu à la demande de recherche"),
        [this, session, finish](Completion<Status> done) {
            if (scan_) {
                done(failure("une recherche est déjà en cours"));
                return;
            }
            scan_ = session;
            // Devices that bluetoothd remembers from earlier are known here but not heard:
            // they become candidates only when an advertisement of theirs arrives.
            callAsync<ManagedObjects>(
                "/", kObjectManager, "GetManagedObjects", kCallLimit,
                [this, session, finish, done](const sdbus::Error* error, ManagedObjects objects) {
                    if (session->finished) return;
                    if (error) {
                        scan_.reset();
                        done(failure(describe(*error)));
                        return;
                    }
                    seed(objects);
                    if (adapter_.empty() || !adapters_.count(adapter_)) {
                        adapter_ = adapters_.empty() ? std::string() : *adapters_.begin();
                    }
                    if (adapter_.empty()) {
                        scan_.reset();
                        done(failure("aucun adaptateur Bluetooth : BlueZ n'en signale aucun"));
                        return;
                    }
                    session->adapter = adapter_;
                    std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                                 {"DuplicateData", sdbus::Variant(true)}};
                    // Without duplicates, bluetoothd reports a device once and RSSI never
                    // moves; an older BlueZ that refuses the key still scans, with its defaults.
                    callAsync<>(
                        session->adapter, kAdapter, "SetDiscoveryFilter", kCallLimit,
                        [this, session, finish, done](const sdbus::Error*) {
                            if (session->finished) return;
                            callAsync<>(session->adapter, kAdapter, "StartDiscovery", kCallLimit,
                                        [this, session, finish, done](const sdbus::Error* error) {
                                            if (error) {
                                                if (scan_ == session) scan_.reset();
                                                done(failure(describe(*error)));
                                                return;
                                            }
                                            session->started = true;
                                            session->startedAt = std::chrono::steady_clock::now();
                                            // The caller gave up while bluetoothd was starting.
                                            if (session->finished)
                                                finish(Completion<Status>(rendezvous_,
                                                                          std::make_shared<std::optional<Status>>()));
                                            done(ok());
                                        });
                        },
                        filter);
                });
        });
    if (started) {
        ask<Status>(kStopLimit + kMargin, ok(), finish);
        return started;
    }

    Status outcome;
    {
        std::stop_callback wake(stop, [this] {
            std::lock_guard lock(rendezvous_->mutex);
            rendezvous_->changed.notify_all();
        });
        std::unique_lock lock(rendezvous_->mutex);
        rendezvous_->changed.wait(lock, [&] {
            return stop.stop_requested() || session->ended->has_value() || rendezvous_->death.has_value();
        });
        if (session->ended->has_value()) {
            outcome = **session->ended;
        } else if (rendezvous_->death && !stop.stop_requested()) {
            outcome = *rendezvous_->death;
        }
    }
    ask<Status>(kStopLimit + kMargin, ok(), finish);
    return outcome;
}

Expected<std::string> BluezClient::devicePath(const DeviceAddress& address) {
    const std::string text = address.text();
    using Result = Expected<std::string>;
    return ask<Result>(kCallLimit + kMargin, Error{"bluetoothd ne répond pas"}, [this, text](Completion<Result> done) {
        auto lookup = [this, text]() -> std::optional<std::string> {
            std::optional<std::string> found;
            for (const auto& [path, info] : devices_) {
                if (!sameAddress(info.address, text)) continue;
                if (!found || isUnder(path, adapter_)) found = path;
            }
            return found;
        };
        if (auto found = lookup()) {
            done(*found);
            return;
        }
        callAsync<ManagedObjects>("/", kObjectManager, "GetManagedObjects", kCallLimit,
                                  [this, text, done, lookup](const sdbus::Error* error, ManagedObjects objects) {
                                      if (error) {
                                          done(Error{describe(*error)});
                                          return;
                                      }
                                      seed(objects);
                                      if (auto found = lookup()) {
                                          done(*found);
                                      } else {
                                          done(Error{"BlueZ ne connaît pas l'appareil " + text});
                                      }
                                  });
    });
}

Status BluezClient::connectDevice(const std::string& path) {
    const Status result =
        ask<Status>(kConnectLimit + kMargin, failure(kConnectTimeout), [this, path](Completion<Status> done) {
            callAsync<>(path, kDevice, "Connect", kConnectLimit, [done](const sdbus::Error* error) {
                if (!error) {
                    done(ok());
                } else if (error->getName() == "org.bluez.Error.AlreadyConnected") {
                    done(ok());
                } else if (isTimeout(error->getName(), error->getMessage())) {
                    done(failure(kConnectTimeout));
                } else {
                    done(failure(describe(*error)));
                }
            });
        });
    if (result && result->message == kConnectTimeout) {
        // bluetoothd keeps trying to reach the device until told otherwise.
        post([this, path] {
            if (bluezPresent_) callAsync<>(path, kDevice, "Disconnect", kCallLimit, [](const sdbus::Error*) {});
        });
    }
    return result;
}

Status BluezClient::waitServicesResolved(const std::string& devicePath) {
    return ask<Status>(kResolveLimit, failure("BlueZ n'a pas fini de lire les services de l'appareil en 15 s"),
                       [this, devicePath](Completion<Status> done) {
                           if (!bluezPresent_) {
                               done(failure(lostBluez().message));
                               return;
                           }
                           // Waiting first, then asking: a change that lands in between is not lost.
                           resolvedWaiters_.emplace(devicePath, done);
                           callAsync<sdbus::Variant>(
                               devicePath, kProperties, "Get", kCallLimit,
                               [done](const sdbus::Error* error, sdbus::Variant value) {
                                   if (error) {
                                       done(failure(describe(*error)));
                                   } else if (value.containsValueOfType<bool>() && value.get<bool>()) {
                                       done(ok());
                                   }
                               },
                               std::string(kDevice), std::string("ServicesResolved"));
                       });
}

Expected<std::vector<GattObject>> BluezClient::services(const std::string& devicePath) {
    using Result = Expected<std::vector<GattObject>>;
    return ask<Result>(
        kCallLimit + kMargin, Error{"bluetoothd ne répond pas"}, [this, devicePath](Completion<Result> done) {
            callAsync<ManagedObjects>("/", kObjectManager, "GetManagedObjects", kCallLimit,
                                      [this, devicePath, done](const sdbus::Error* error, ManagedObjects objects) {
                                          if (error) {
                                              done(Error{describe(*error)});
                                              return;
                                          }
                                          done(gattObjects(objects, kService, "Device", devicePath));
                                      });
        });
}

Expected<std::vector<GattObject>> BluezClient::characteristics(const std::string& servicePath) {
    using Result = Expected<std::vector<GattObject>>;
    return ask<Result>(
        kCallLimit + kMargin, Error{"bluetoothd ne répond pas"}, [this, servicePath](Completion<Result> done) {
            callAsync<ManagedObjects>("/", kObjectManager, "GetManagedObjects", kCallLimit,
                                      [this, servicePath, done](const sdbus::Error* error, ManagedObjects objects) {
                                          if (error) {
                                              done(Error{describe(*error)});
                                              return;
                                          }
                                          done(gattObjects(objects, kCharacteristic, "Service", servicePath));
                                      });
        });
}

Status BluezClient::startNotify(const std::string& devicePath, const std::string& characteristicPath,
                                ValueHandler onValue) {
    return ask<Status>(kCallLimit + kMargin, failure("BlueZ n'a pas répondu à la demande d'abonnement"),
                       [this, devicePath, characteristicPath, onValue](Completion<Status> done) {
                           // Listening before asking: the first value may follow StartNotify at once.
                           subscriptions_[characteristicPath] = Subscription{devicePath, onValue};
                           callAsync<>(characteristicPath, kCharacteristic, "StartNotify", kCallLimit,
                                       [this, characteristicPath, done](const sdbus::Error* error) {
                                           // InProgress: this client already has notifications on.
                                           if (error && error->getName() != "org.bluez.Error.InProgress") {
                                               subscriptions_.erase(characteristicPath);
                                               done(failure(describe(*error)));
                                               return;
                                           }
                                           done(ok());
                                       });
                       });
}

Status BluezClient::writeValue(const std::string& characteristicPath, std::vector<std::uint8_t> data,
                               bool withResponse) {
    return ask<Status>(kWriteLimit + kMargin, failure("le tapis n'a pas répondu à l'écriture"),
                       [this, characteristicPath, data = std::move(data), withResponse](Completion<Status> done) {
                           // Variants are built here: sdbus-c++ messages stay on the loop thread.
                           std::map<std::string, sdbus::Variant> options{
                               {"type", sdbus::Variant(std::string(withResponse ? "request" : "command"))}};
                           callAsync<>(
                               characteristicPath, kCharacteristic, "WriteValue", kWriteLimit,
                               [done](const sdbus::Error* error) { done(error ? failure(describe(*error)) : ok()); },
                               data, options);
                       });
}

Expected<bool> BluezClient::isConnected(const std::string& devicePath) {
    using Result = Expected<bool>;
    return ask<Result>(kCallLimit + kMargin, Error{"bluetoothd ne répond pas"},
                       [this, devicePath](Completion<Result> done) {
                           callAsync<sdbus::Variant>(
                               devicePath, kProperties, "Get", kCallLimit,
                               [done](const sdbus::Error* error, sdbus::Variant value) {
                                   if (error) {
                                       done(Error{describe(*error)});
                                   } else {
                                       done(value.containsValueOfType<bool>() && value.get<bool>());
                                   }
                               },
                               std::string(kDevice), std::string("Connected"));
                       });
}

void BluezClient::disconnectDevice(const std::string& devicePath) {
    ask<Status>(kCallLimit + kMargin, ok(), [this, devicePath](Completion<Status> done) {
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            it = it->second.devicePath == devicePath ? subscriptions_.erase(it) : std::next(it);
        }
        finishResolvedWaiters(devicePath, failure("connexion abandonnée"));
        if (!bluezPresent_) {
            forgetProxies(devicePath);
            done(ok());
            return;
        }
        callAsync<>(devicePath, kDevice, "Disconnect", kCallLimit, [this, devicePath, done](const sdbus::Error*) {
            forgetProxies(devicePath);
            done(ok());
        });
    });
}

}  // namespace ambla::ble::bluez

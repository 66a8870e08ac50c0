/*
 * Carries out blocking operations on bluetoothd by handing jobs to the bus loop's thread and
 * waiting for a Completion, while the same thread receives BlueZ's signals. Replies and signals
 * therefore never run at the same time, so subscriptions_ and resolvedWaiters_ need no lock.
 * Signals feed the device cache and the discovery, end waits for service resolution and deliver
 * characteristic values. open() installs the matches before any operation can run, so that changes
 * following a query are seen. A caller's wait can end before its job does, which is why jobs
 * capture their arguments by value.
 */
#include "ble/bluez/bluez_client.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "ble/bluez/bluez_text.hpp"

namespace ambla::ble::bluez {

namespace {

constexpr auto kConnectLimit = 10s;  // the link must be up by then
// The failure text in waitServicesResolved spells out these 15 s; change both together.
constexpr auto kResolveLimit = 15s;  // GATT discovery after the link is up
constexpr auto kWriteLimit = 10s;

// Also a marker: connectDevice compares its result with this text to decide whether the attempt
// must be cancelled, so both timeout paths there have to use it.
constexpr const char* kConnectTimeout = "timeout on Connect";
constexpr const char* kBluezStopped = "bluetoothd s'est arrêté";

bool has(const std::vector<std::string>& interfaces, const char* interface) {
    return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

}  // namespace

Expected<std::unique_ptr<BluezClient>> BluezClient::open() {
    auto loop = BusLoop::open();
    if (!loop) return loop.error();
    // The signal handlers keep this object's address. Returning the unique_ptr later moves only
    // the pointer, so the address stays good.
    std::unique_ptr<BluezClient> client(new BluezClient(std::move(*loop)));
    // The matches are added on the loop thread, and the wait makes sure they are in place before
    // the client is handed out. If adding one throws a standard or sdbus exception, ask turns it
    // into the failure returned below, and destroying client ends the loop.
    const Status installed = client->loop_->ask<Status>(kCallLimit, failure("le bus système D-Bus ne répond pas"),
                                                        [raw = client.get()](Completion<Status> done) {
                                                            raw->installMatches();
                                                            done(ok());
                                                        });
    if (installed.failed()) return installed.error();
    return client;
}

BluezClient::BluezClient(std::unique_ptr<BusLoop> loop) : loop_(std::move(loop)) {}

// The order matters: a stopped loop accepts no more jobs, so the discovery has to be ended while
// the loop still runs.
BluezClient::~BluezClient() {
    // A discovery that its caller never stopped ends here, not in bluetoothd's hands.
    discovery_.stopLeftover();
    // The loop thread reaches every member: it ends before any of them goes.
    loop_->stop();
}

// ---- Loop thread: BlueZ's signals -------------------------------------------------------------

void BluezClient::installMatches() {
    // Turns a member function into a handler bound to this client. The loop keeps handlers for as
    // long as it lives, so they hold this, never a reference to a local.
    auto route = [this](void (BluezClient::*handler)(sdbus::Message&)) {
        return [this, handler](sdbus::Message& message) { (this->*handler)(message); };
    };
    loop_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        route(&BluezClient::onInterfacesAdded));
    loop_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        route(&BluezClient::onInterfacesRemoved));
    // path_namespace takes in the whole object tree under /org/bluez, so this one match covers
    // adapters, devices and characteristics; onPropertiesChanged sorts them by interface.
    loop_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        route(&BluezClient::onPropertiesChanged));
    // This signal comes from the bus daemon, not from BlueZ, so it still arrives when bluetoothd
    // has died. arg0 limits it to changes of BlueZ's own name.
    loop_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        route(&BluezClient::onNameOwnerChanged));
}

void BluezClient::onInterfacesAdded(sdbus::Message& message) {
    sdbus::ObjectPath path;
    Interfaces interfaces;
    message >> path >> interfaces;
    // The cache is filled first, because the notice to the discovery carries only the path and the
    // device's properties have to be found there.
    cache_.add(path, interfaces);
    if (interfaces.count(kDevice)) discovery_.onDeviceAdded(path);
}

void BluezClient::onInterfacesRemoved(sdbus::Message& message) {
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    message >> path >> interfaces;
    loop_->forgetProxies(path);
    cache_.remove(path, interfaces);
    if (has(interfaces, kDevice)) {
        discovery_.onDeviceRemoved(path);
        // Without this, a thread in waitServicesResolved would sit out its full limit for a device
        // that can no longer resolve.
        finishResolvedWaiters(path, failure("l'appareil a disparu de BlueZ"));
    }
    if (has(interfaces, kAdapter)) discovery_.onAdapterRemoved(path);
}

void BluezClient::onPropertiesChanged(sdbus::Message& message) {
    std::string interface;
    Properties changed;
    std::vector<std::string> invalidated;
    message >> interface >> changed >> invalidated;
    // The signal's body names only the interface; which object changed is told by the message's
    // path.
    const std::string path = message.getPath();

    if (interface == kCharacteristic) {
        const auto subscription = subscriptions_.find(path);
        if (subscription == subscriptions_.end()) return;
        // Changes that do not carry Value, such as a change of Notifying alone, deliver nothing.
        if (auto value = propertyValue<std::vector<std::uint8_t>>(changed, "Value")) {
            auto onValue = subscription->second.onValue;  // the handler may end the subscription
            try {
                // The span points into value, a local of this call: a receiver that needs the
                // bytes later must copy them. The handler runs on the loop thread, so while it is
                // busy no other signal or reply is handled.
                onValue(std::span<const std::uint8_t>(value->data(), value->size()));
            } catch (...) {
                // The receiver's failure is its own; delivery goes on.
            }
        }
    } else if (interface == kDevice) {
        onDeviceChanged(path, changed, invalidated);
    } else if (interface == kAdapter) {
        discovery_.onAdapterChanged(path, changed);
    }
}

void BluezClient::onDeviceChanged(const std::string& path, const Properties& changed,
                                  const std::vector<std::string>& invalidated) {
    // Only a change to true ends the wait with success. A change to false leaves the waiters in
    // place, and the loss of the link is picked up from Connected below.
    if (auto resolved = propertyValue<bool>(changed, "ServicesResolved"); resolved && *resolved) {
        finishResolvedWaiters(path, ok());
    }
    if (auto connected = propertyValue<bool>(changed, "Connected"); connected && !*connected) {
        finishResolvedWaiters(path, failure("l'appareil s'est déconnecté avant la fin de la découverte des services"));
    }
    // The waiters are served before this test, so they get their result whatever the cache makes
    // of the device.
    if (cache_.update(path, changed, invalidated)) discovery_.onDeviceChanged(path, changed);
}

void BluezClient::onNameOwnerChanged(sdbus::Message& message) {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    if (name != kBluez) return;
    // An empty new owner means that nobody holds the name any more. Any other value means that a
    // bluetoothd is there, including one that took the name over directly from another.
    if (!newOwner.empty()) {
        cache_.bluezBack();
        return;
    }
    // bluetoothd is gone, and with it every object and link it had.
    discovery_.onBluezGone();
    // The paths are copied first because finishResolvedWaiters erases from the map being walked.
    // With two waiters on one device the path is listed twice; the second pass finds an empty
    // range and does nothing.
    std::vector<std::string> waiting;
    for (const auto& [path, done] : resolvedWaiters_) waiting.push_back(path);
    for (const auto& path : waiting) finishResolvedWaiters(path, failure(kBluezStopped));
    cache_.bluezGone();
    loop_->forgetProxies("/");
}

// Ends all waits for one device with the same result; a device without waiters is fine. The
// entries leave the map before they are completed, so each is served from here once. An entry
// whose caller has already timed out is harmless, as its completion shares ownership of the slot
// it writes to.
void BluezClient::finishResolvedWaiters(const std::string& devicePath, const Status& result) {
    const auto [first, last] = resolvedWaiters_.equal_range(devicePath);
    std::vector<Completion<Status>> waiting;
    for (auto it = first; it != last; ++it) waiting.push_back(it->second);
    resolvedWaiters_.erase(first, last);
    for (const auto& done : waiting) done(result);
}

// ---- Operations: Device1 ------------------------------------------------------------------------

Expected<std::string> BluezClient::devicePath(const DeviceAddress& address) {
    const std::string text = address.text();
    using Result = Expected<std::string>;
    // The wait is longer than the D-Bus call's own limit by kMargin, so that a call that times out
    // can still report its own error before the general one here applies. The other operations
    // built on a single call do the same.
    return loop_->ask<Result>(
        kCallLimit + kMargin, Error{"bluetoothd ne répond pas"}, [this, text](Completion<Result> done) {
            // A device already in the cache costs no D-Bus call. Otherwise all of BlueZ's objects
            // are fetched, the cache is seeded with them and the lookup is repeated once.
            if (auto found = cache_.devicePath(text)) {
                done(*found);
                return;
            }
            loop_->callAsync<ManagedObjects>("/", kObjectManager, "GetManagedObjects", kCallLimit,
                                             [this, text, done](const sdbus::Error* error, ManagedObjects objects) {
                                                 if (error) {
                                                     done(Error{describe(*error)});
                                                     return;
                                                 }
                                                 cache_.seed(objects);
                                                 if (auto found = cache_.devicePath(text)) {
                                                     done(*found);
                                                 } else {
                                                     done(Error{"BlueZ ne connaît pas l'appareil " + text});
                                                 }
                                             });
        });
}

Status BluezClient::connectDevice(const std::string& path) {
    const Status result =
        loop_->ask<Status>(kConnectLimit + kMargin, failure(kConnectTimeout), [this, path](Completion<Status> done) {
            loop_->callAsync<>(path, kDevice, "Connect", kConnectLimit, [done](const sdbus::Error* error) {
                if (!error) {
                    // A link that is already up is what the caller wanted, so AlreadyConnected
                    // below counts as success too.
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
    // True both when the D-Bus call reported a timeout and when ask gave up waiting, since both
    // yield the same text. Other failures need no cancelling.
    if (result.failed() && result.error().message == kConnectTimeout) {
        // bluetoothd keeps trying to reach the device until told otherwise.
        loop_->post([this, path] {
            if (cache_.bluezPresent()) {
                loop_->callAsync<>(path, kDevice, "Disconnect", kCallLimit, [](const sdbus::Error*) {});
            }
        });
    }
    return result;
}

Status BluezClient::waitServicesResolved(const std::string& devicePath) {
    // No margin is added here: the result may come from a signal long after Get has replied, so
    // this limit covers the whole wait rather than one call.
    return loop_->ask<Status>(kResolveLimit, failure("BlueZ n'a pas fini de lire les services de l'appareil en 15 s"),
                              [this, devicePath](Completion<Status> done) {
                                  // The signal that ends waits when bluetoothd goes has already
                                  // passed in this case, so a new waiter would get no answer
                                  // before the limit.
                                  if (!cache_.bluezPresent()) {
                                      done(failure(kBluezStopped));
                                      return;
                                  }
                                  // Waiting first, then asking: a change that lands in between is not lost.
                                  resolvedWaiters_.emplace(devicePath, done);
                                  loop_->callAsync<sdbus::Variant>(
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

Expected<bool> BluezClient::isConnected(const std::string& devicePath) {
    using Result = Expected<bool>;
    return loop_->ask<Result>(kCallLimit + kMargin, Error{"bluetoothd ne répond pas"},
                              [this, devicePath](Completion<Result> done) {
                                  loop_->callAsync<sdbus::Variant>(
                                      devicePath, kProperties, "Get", kCallLimit,
                                      [done](const sdbus::Error* error, sdbus::Variant value) {
                                          if (error) {
                                              done(Error{describe(*error)});
                                          } else {
                                              // Asked of BlueZ itself rather than of the cache. A
                                              // reply that holds no boolean counts as not
                                              // connected.
                                              done(value.containsValueOfType<bool>() && value.get<bool>());
                                          }
                                      },
                                      std::string(kDevice), std::string("Connected"));
                              });
}

void BluezClient::disconnectDevice(const std::string& devicePath) {
    loop_->settle(kCallLimit + kMargin, [this, devicePath](Completion<Status> done) {
        // Subscriptions go first, so that no value reaches a handler while the disconnect is under
        // way. One device may have several, hence the search by devicePath rather than by key.
        std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.devicePath == devicePath; });
        // Another thread may still be waiting for this device's services; it is released now
        // instead of at its limit.
        finishResolvedWaiters(devicePath, failure("connexion abandonnée"));
        if (!cache_.bluezPresent()) {
            loop_->forgetProxies(devicePath);
            done(ok());
            return;
        }
        loop_->callAsync<>(devicePath, kDevice, "Disconnect", kCallLimit,
                           [this, devicePath, done](const sdbus::Error*) {
                               // Done after the reply and whatever its outcome, since the
                               // Disconnect call itself uses the device's proxy. The prefix also
                               // covers the services and characteristics below the device.
                               loop_->forgetProxies(devicePath);
                               done(ok());
                           });
    });
}

// ---- Operations: GattService1 and GattCharacteristic1 -------------------------------------------

Expected<std::vector<GattObject>> BluezClient::services(const std::string& devicePath) {
    return listGattObjects(kService, "Device", devicePath);
}

Expected<std::vector<GattObject>> BluezClient::characteristics(const std::string& servicePath) {
    return listGattObjects(kCharacteristic, "Service", servicePath);
}

// Fetches all of BlueZ's objects and leaves it to gattObjects to pick those of the given interface
// whose parentProperty names parentPath. The job keeps the two char pointers as they are, so they
// must point to strings that outlive it, such as literals.
Expected<std::vector<GattObject>> BluezClient::listGattObjects(const char* interface, const char* parentProperty,
                                                               const std::string& parentPath) {
    using Result = Expected<std::vector<GattObject>>;
    return loop_->ask<Result>(
        kCallLimit + kMargin, Error{"bluetoothd ne répond pas"},
        [this, interface, parentProperty, parentPath](Completion<Result> done) {
            loop_->callAsync<ManagedObjects>(
                "/", kObjectManager, "GetManagedObjects", kCallLimit,
                [interface, parentProperty, parentPath, done](const sdbus::Error* error, ManagedObjects objects) {
                    if (error) {
                        done(Error{describe(*error)});
                        return;
                    }
                    done(gattObjects(objects, interface, parentProperty, parentPath));
                });
        });
}

Status BluezClient::startNotify(const std::string& devicePath, const std::string& characteristicPath,
                                ValueHandler onValue) {
    return loop_->ask<Status>(kCallLimit + kMargin, failure("BlueZ n'a pas répondu à la demande d'abonnement"),
                              [this, devicePath, characteristicPath, onValue](Completion<Status> done) {
                                  // Listening before asking: the first value may follow StartNotify at once.
                                  subscriptions_[characteristicPath] = Subscription{devicePath, onValue};
                                  // Subscribing again to the same characteristic replaces its
                                  // handler, as the map holds one entry per path.
                                  loop_->callAsync<>(
                                      characteristicPath, kCharacteristic, "StartNotify", kCallLimit,
                                      [this, characteristicPath, done](const sdbus::Error* error) {
                                          // InProgress: this client already has notifications on.
                                          if (error && error->getName() != "org.bluez.Error.InProgress") {
                                              // Takes back the entry made before the call, so that
                                              // a refused subscription leaves no handler behind.
                                              // With InProgress the entry stays and success is
                                              // reported.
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
    // The bytes are moved into the job, which owns them even if the caller has stopped waiting.
    // withResponse selects BlueZ's write type: "request" is acknowledged by the device, "command"
    // is not, so success then says only that BlueZ accepted the write.
    return loop_->ask<Status>(
        kWriteLimit + kMargin, failure("le tapis n'a pas répondu à l'écriture"),
        [this, characteristicPath, data = std::move(data), withResponse](Completion<Status> done) {
            // Variants are built here: sdbus-c++ messages stay on the loop thread.
            Properties options{{"type", sdbus::Variant(std::string(withResponse ? "request" : "command"))}};
            loop_->callAsync<>(
                characteristicPath, kCharacteristic, "WriteValue", kWriteLimit,
                [done](const sdbus::Error* error) { done(error ? failure(describe(*error)) : ok()); }, data, options);
        });
}

}  // namespace ambla::ble::bluez

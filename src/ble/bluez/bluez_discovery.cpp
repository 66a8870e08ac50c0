/*
 * Runs one LE discovery at a time across two sides: callers' threads block in scan, while D-Bus
 * replies and signals are handled on the loop thread. begin chains GetManagedObjects,
 * SetDiscoveryFilter and StartDiscovery; the signal hooks then report heard devices to the
 * session's handler. A platform failure goes through end, which fills the status scan is waiting
 * on, and finish sends StopDiscovery. The shared Session outlives session_, because late replies
 * still hold it and check its finished flag.
 */
#include "ble/bluez/bluez_discovery.hpp"

#include <map>
#include <utility>

namespace ambla::ble::bluez {

namespace {

// bluetoothd may still announce the end of an earlier discovery just after ours started.
constexpr auto kDiscoveringGrace = 1s;

}  // namespace

// Blocks the calling thread while the question runs on the loop. The wait is 5 s + 1 s, so the
// D-Bus call's own 5 s time-out arrives first and its more precise error is the one returned.
Status Discovery::findAdapter() {
    return loop_.ask<Status>(
        kCallLimit + kMargin, failure("bluetoothd ne répond pas"), [this](Completion<Status> done) {
            loop_.callAsync<ManagedObjects>("/", kObjectManager, "GetManagedObjects", kCallLimit,
                                            [this, done](const sdbus::Error* error, ManagedObjects objects) {
                                                if (error) {
                                                    done(failure(describe(*error)));
                                                    return;
                                                }
                                                cache_.seed(objects);
                                                done(cache_.chooseAdapter() ? ok() : failure(cache_.noAdapterText()));
                                            });
        });
}

// Every path past the first check runs finish, whether the start failed, the caller stopped or the
// platform ended the scan.
Status Discovery::scan(const ScanHandler& onResult, std::stop_token stop) {
    if (stop.stop_requested()) return ok();
    auto session = std::make_shared<Session>();
    session->onResult = onResult;
    session->ended = std::make_shared<std::optional<Status>>();
    auto finishSession = [this, session](Completion<Status> done) { finish(session, done); };

    // begin makes up to three calls in a row, each with its own 5 s limit, hence 3 × 5 s + 1 s =
    // 16 s.
    const Status started =
        loop_.ask<Status>(kCallLimit * 3 + kMargin, failure("BlueZ n'a pas répondu à la demande de recherche"),
                          [this, session](Completion<Status> done) { begin(session, done); });
    if (started.failed()) {
        // Needed even after a failed start: if the wait ran out, begin's replies may still be on
        // their way, and the finished flag set here tells them to stop.
        loop_.settle(kStopLimit + kMargin, finishSession);
        return started;
    }
    const Status outcome = loop_.waitForEnd(std::move(stop), session->ended);
    loop_.settle(kStopLimit + kMargin, finishSession);
    return outcome;
}

void Discovery::stopLeftover() {
    loop_.settle(kStopLimit + kMargin, [this](Completion<Status> done) {
        // session_ belongs to the loop thread, so it is tested inside the posted task and not
        // before it.
        if (!session_) {
            done(ok());
            return;
        }
        finish(session_, done);
    });
}

// Claims session_ before the first call goes out, so a second scan is refused while this one is
// still starting. Each failure before StartDiscovery releases it again, or later scans would be
// refused too.
void Discovery::begin(const std::shared_ptr<Session>& session, Completion<Status> done) {
    if (session_) {
        done(failure("une recherche est déjà en cours"));
        return;
    }
    session_ = session;
    // Devices that bluetoothd remembers from earlier are known here but not heard: they become
    // candidates only when an advertisement of theirs arrives.
    loop_.callAsync<ManagedObjects>("/", kObjectManager, "GetManagedObjects", kCallLimit,
                                    [this, session, done](const sdbus::Error* error, ManagedObjects objects) {
                                        // finish has already released session_, which may now
                                        // belong to another scan, so this late reply must touch
                                        // neither it nor the cache.
                                        if (session->finished) return;
                                        if (error) {
                                            session_.reset();
                                            done(failure(describe(*error)));
                                            return;
                                        }
                                        cache_.seed(objects);
                                        if (!cache_.chooseAdapter()) {
                                            session_.reset();
                                            done(failure(cache_.noAdapterText()));
                                            return;
                                        }
                                        // The session keeps its own copy, so StopDiscovery goes to
                                        // the adapter that was started even if the cache has since
                                        // chosen another.
                                        session->adapter = cache_.adapter();
                                        Properties filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                          {"DuplicateData", sdbus::Variant(true)}};
                                        // Without duplicates, bluetoothd reports a device once and RSSI never moves; an
                                        // older BlueZ that refuses the key still scans, with its defaults.
                                        loop_.callAsync<>(
                                            session->adapter, kAdapter, "SetDiscoveryFilter", kCallLimit,
                                            [this, session, done](const sdbus::Error*) {
                                                if (session->finished) return;
                                                loop_.callAsync<>(
                                                    session->adapter, kAdapter, "StartDiscovery", kCallLimit,
                                                    [this, session, done](const sdbus::Error* error) {
                                                        if (error) {
                                                            // No finished check precedes this reply, so session_
                                                            // may already hold a newer scan; only our own is
                                                            // released.
                                                            if (session_ == session) session_.reset();
                                                            done(failure(describe(*error)));
                                                            return;
                                                        }
                                                        // Must be set before the finish below. The earlier
                                                        // finish saw started as false and sent no
                                                        // StopDiscovery; this second one sends it, so
                                                        // bluetoothd does not go on discovering for nobody.
                                                        session->started = true;
                                                        session->startedAt = std::chrono::steady_clock::now();
                                                        // The caller gave up while bluetoothd was starting.
                                                        if (session->finished)
                                                            finish(session, loop_.completion<Status>());
                                                        done(ok());
                                                    });
                                            },
                                            filter);
                                    });
}

// Takes the session by value because stopLeftover passes session_ itself: through a reference, the
// reset below would empty the very pointer still in use.
void Discovery::finish(std::shared_ptr<Session> session, Completion<Status> done) {
    session->finished = true;
    if (session_ == session) session_.reset();
    // With nothing started, or bluetoothd off the bus, there is no discovery to stop and the call
    // would only cost time.
    if (!session->started || !cache_.bluezPresent()) {
        done(ok());
        return;
    }
    // An error from StopDiscovery is dropped and reported as ok, since the scan is over for the
    // caller either way.
    loop_.callAsync<>(session->adapter, kAdapter, "StopDiscovery", kStopLimit,
                      [done](const sdbus::Error*) { done(ok()); });
}

bool Discovery::listening(const std::string& path) const {
    return session_ && !session_->finished && isUnder(path, session_->adapter);
}

void Discovery::onDeviceAdded(const std::string& path) {
    // A device object born during our discovery was just heard; one without RSSI was not.
    const DeviceInfo* info = cache_.device(path);
    if (!listening(path) || !info || !info->rssi) return;
    session_->heard.insert(path);
    report(path);
}

void Discovery::onDeviceChanged(const std::string& path, const Properties& changed) {
    if (!listening(path)) return;
    // bluetoothd updates RSSI for every advertisement it hears (each one, with DuplicateData);
    // a remembered device is only a candidate once that happens.
    const DeviceInfo* info = cache_.device(path);
    if (changed.count("RSSI") && info && info->rssi) session_->heard.insert(path);
    // A new name or alias on a remembered device is not enough to report it; its RSSI must have
    // been updated during this scan first.
    if (!session_->heard.count(path)) return;
    // Only properties that go into an Advertisement lead to a report, so a change of Connected
    // alone does not repeat the last one.
    if (changed.count("RSSI") || changed.count("Name") || changed.count("Alias") || changed.count("UUIDs")) {
        report(path);
    }
}

void Discovery::onDeviceRemoved(const std::string& path) {
    // An object created again at this path has to be heard anew before it is reported.
    if (session_) session_->heard.erase(path);
}

void Discovery::onAdapterChanged(const std::string& path, const Properties& changed) {
    if (!session_ || session_->adapter != path) return;
    if (auto powered = propertyValue<bool>(changed, "Powered"); powered && !*powered) {
        end("l'adaptateur Bluetooth a été éteint");
    }
    if (auto discovering = propertyValue<bool>(changed, "Discovering")) {
        // Discovering turning false 300 ms after the start is ignored as the echo of an earlier
        // discovery; after 1.5 s it ends the scan. Before StartDiscovery has succeeded it is
        // ignored as well.
        if (!*discovering && session_ && session_->started &&
            std::chrono::steady_clock::now() - session_->startedAt > kDiscoveringGrace) {
            end("la recherche a été arrêtée par le système");
        }
    }
}

void Discovery::onAdapterRemoved(const std::string& path) {
    if (session_ && session_->adapter == path) end("l'adaptateur Bluetooth a disparu");
}

void Discovery::onBluezGone() {
    end("bluetoothd s'est arrêté");
}

void Discovery::report(const std::string& path) {
    if (!session_) return;
    // Yields nothing until the device has a parsable address and an RSSI, so an incomplete device
    // is skipped until a later change completes it.
    const auto advertisement = cache_.advertisement(path);
    if (!advertisement) return;
    auto onResult = session_->onResult;  // the handler may end the scan
    try {
        onResult(*advertisement);
    } catch (...) {
        // The receiver's failure is its own; the scan goes on.
    }
}

// Only records the failure in the status scan waits on. session_ stays in place here; scan wakes,
// then releases it through finish.
void Discovery::end(const std::string& why) {
    if (!session_) return;
    loop_.completion<Status>(session_->ended)(failure(why));
}

}  // namespace ambla::ble::bluez

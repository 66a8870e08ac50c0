// The connection procedure (search, connect, discover, pick a transport, subscribe), the
// notification relay and the link watch.
#include <map>

#include "ble/link_manager.hpp"
#include "ble/transports.hpp"
#include "common/text.hpp"

namespace ambla::ble {

struct LinkManager::StepOutputs {
    std::optional<Error> error;
    const Transport* transport = nullptr;
    std::string service;
    std::string notify;
    std::string write;
    std::vector<std::string> seen;
    bool superseded = false;
};

void LinkManager::runAttempt(std::int64_t g) {
    // startConnecting has already published "scanning" and its log line for this attempt.
    Expected<Found> found = scan(g);
    if (!found) {
        fail(g, found.error());
        return;
    }
    const std::string addressText = found->address.text();
    if (!updateIfCurrent(
            g,
            [&](BleState& s) {
                s.Status = "connecting";
                s.Device = found->name;
                s.Address = addressText;
            },
            LogLine{"i", "connexion à " + found->name + " (" + addressText + ")…"})) {
        return;  // superseded; nothing was opened
    }

    StepOutputs out;
    if (!doOnWorker([&] { connectionStep(g, found->address, out); })) return;

    if (out.superseded) return;
    if (out.error) {
        doOnWorker([&] { teardownIfOwnedBy(g); });
        fail(g, *out.error);
        return;
    }
    if (!out.transport) {
        doOnWorker([&] { teardownIfOwnedBy(g); });
        std::string seen;
        for (std::size_t i = 0; i < out.seen.size(); ++i) {
            if (i > 0) seen += ", ";
            seen += out.seen[i];
        }
        fail(g, Error{"aucun service PitPat connu sur cet appareil (vu : " + seen + ")"});
        return;
    }
    const Transport& row = *out.transport;
    if (updateIfCurrent(
            g,
            [&](BleState& s) {
                s.Status = "connected";
                s.Error.clear();
                s.Transport = row.ID;
                s.Service = out.service;
                s.Notify = out.notify;
                s.Write = out.write;
            },
            LogLine{"i", "connecté — " + row.Label})) {
        startTask([g](std::shared_ptr<LinkManager> self) { self->watch(g); });
    } else {
        doOnWorker([&] { teardownIfOwnedBy(g); });
    }
}

void LinkManager::connectionStep(std::int64_t g, const DeviceAddress& address, StepOutputs& out) {
    // A newer attempt or a Disconnect came while this step waited for the worker.
    if (!current(g)) {
        out.superseded = true;
        return;
    }
    auto connected = central->connect(address);
    if (!connected) {
        out.error = Error{"connexion refusée (" + connected.error().message + ")"};
        return;
    }
    dev = std::move(*connected);
    hasDev = true;
    devGen = g;

    auto services = dev->discoverServices();
    if (!services) {
        out.error = Error{"découverte des services : " + services.error().message};
        return;
    }
    std::map<std::string, GattService> byUuid;
    for (const auto& service : *services) {
        std::string text = lowerCaseAscii(service.uuid);
        byUuid[text] = service;  // a later service with the same UUID replaces an earlier one
        out.seen.push_back(text.size() >= 8 ? text.substr(4, 4) : text);
    }

    for (const auto& row : transportTable()) {
        auto service = byUuid.find(row.Service);
        if (service == byUuid.end()) continue;
        auto characteristics = dev->discoverCharacteristics(service->second);
        if (!characteristics) continue;  // try the next row; this failure is not reported

        const GattCharacteristic* notifyChar = nullptr;
        const GattCharacteristic* writable = nullptr;
        for (const auto& c : *characteristics) {
            if (!notifyChar && (c.properties & (kPropNotify | kPropIndicate))) notifyChar = &c;
            if (!writable && (c.properties & (kPropWriteWithoutResponse | kPropWrite))) writable = &c;
        }
        if (!notifyChar || !writable) continue;

        // Relay every value until the device is released; no generation or state check:
        // frames may reach browsers before the "connected" state.
        LinkEvents* relay = &events;
        Status subscribed = dev->subscribe(*notifyChar, [relay](std::span<const std::uint8_t> value) {
            if (value.empty()) return;
            relay->publishFrame(value);
        });
        if (subscribed) {
            out.error = Error{"abonnement aux notifications : " + subscribed->message};
            return;
        }
        out.transport = &row;
        out.service = row.Service;
        out.notify = lowerCaseAscii(notifyChar->uuid);
        out.write = lowerCaseAscii(writable->uuid);
        writeChar = *writable;
        hasWrite = true;
        writeProps = writable->properties;
        return;
    }
}

void LinkManager::watch(std::int64_t g) {
    auto nextTick = std::chrono::steady_clock::now() + timing.linkCheck;
    for (;;) {
        std::this_thread::sleep_until(nextTick);
        nextTick += timing.linkCheck;
        if (!current(g)) return;  // a Disconnect or a newer attempt owns the state

        bool alive = false;
        if (!doOnWorker([&] {
                if (!hasDev || !dev || devGen != g) return;
                auto connected = dev->isConnected();
                alive = connected && *connected;
            })) {
            return;
        }
        if (alive) continue;

        // Release only while this attempt still owns the link, checked on the worker.
        doOnWorker([&] {
            if (current(g)) teardownIfOwnedBy(g);
        });
        updateIfCurrent(
            g,
            [](BleState& s) {
                s.Status = "idle";
                s.Transport.clear();
                s.Error = "liaison perdue";
            },
            LogLine{"!", "liaison Bluetooth perdue"});
        return;
    }
}

}  // namespace ambla::ble

// The connection procedure after the search (connect, discover, pick a transport, subscribe)
// as one step on the worker, the notification relay, and the link watch.
#include <map>

#include "ble/link_attempt.hpp"
#include "common/text.hpp"

namespace ambla::ble {

void LinkManager::startConnectionStep(const std::shared_ptr<Attempt>& connecting) {
    if (stepRunning) {
        // An abandoned attempt's step is still in the platform; the worker takes one at a time.
        connecting->phase = Attempt::Phase::waitingForWorker;
        return;
    }
    connecting->phase = Attempt::Phase::connecting;
    stepRunning = true;
    const std::int64_t g = connecting->generation;
    const DeviceAddress address = connecting->chosen->address;
    worker.post({[this, g, address] {
                     auto out = connectionStep(g, address);
                     onProcedure([this, g, out = std::move(out)] { onConnectionStepDone(g, out); });
                 },
                 {}});
}

LinkManager::StepOutputs LinkManager::connectionStep(std::int64_t g, const DeviceAddress& address) {
    StepOutputs out;
    // A disconnect or a newer attempt came while this step waited for the worker.
    if (generation.load() != g) {
        out.superseded = true;
        return out;
    }
    auto connected = central->connect(address);
    if (!connected) {
        out.error = Error{"connexion refusée (" + connected.error().message + ")"};
        return out;
    }
    device = std::move(*connected);

    // Anything but success releases the device here, before the procedure hears of it.
    auto abandon = [&](std::string message) {
        teardown();
        out.error = Error{std::move(message)};
    };
    auto drop = [&] {
        teardown();
        out.superseded = true;
    };
    if (generation.load() != g) {  // abandoned while the platform connected
        drop();
        return out;
    }

    auto services = device->discoverServices();
    if (!services) {
        abandon("découverte des services : " + services.error().message);
        return out;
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
        auto characteristics = device->discoverCharacteristics(service->second);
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
        Status subscribed = device->subscribe(*notifyChar, [relay](std::span<const std::uint8_t> value) {
            if (!value.empty()) relay->publishFrame(value);
        });
        if (subscribed.failed()) {
            abandon("abonnement aux notifications : " + subscribed.error().message);
            return out;
        }
        if (generation.load() != g) {
            drop();
            return out;
        }
        out.transport = &row;
        out.service = row.Service;
        out.notify = lowerCaseAscii(notifyChar->uuid);
        out.write = lowerCaseAscii(writable->uuid);
        writeCharacteristic = *writable;
        this->writable.store(true);
        return out;
    }
    teardown();  // no known transport: the procedure reports what it saw
    return out;
}

void LinkManager::onConnectionStepDone(std::int64_t g, const StepOutputs& out) {
    stepRunning = false;
    auto current = attempt;
    if (isCurrent(current) && current->generation == g && current->phase == Attempt::Phase::connecting) {
        if (out.error) {
            fail(current, *out.error);
        } else if (!out.transport) {
            std::string seen;
            for (std::size_t i = 0; i < out.seen.size(); ++i) {
                if (i > 0) seen += ", ";
                seen += out.seen[i];
            }
            fail(current, Error{"aucun service PitPat connu sur cet appareil (vu : " + seen + ")"});
        } else {
            const Transport& row = *out.transport;
            current->phase = Attempt::Phase::connected;
            update(
                [&](BleState& s) {
                    s.Status = "connected";
                    s.Error.clear();
                    s.Transport = row.ID;
                    s.Service = out.service;
                    s.Notify = out.notify;
                    s.Write = out.write;
                },
                std::nullopt, LogLine{"i", "connecté — " + row.Label});
            armLinkCheck(current);
        }
        return;
    }
    // Superseded after the step's last look: its device goes before the next step runs.
    if (out.transport) release();
    if (current && current->phase == Attempt::Phase::waitingForWorker) startConnectionStep(current);
}

void LinkManager::armLinkCheck(const std::shared_ptr<Attempt>& watched) {
    watched->timer.expires_after(timing.linkCheck);
    watched->timer.async_wait([this, watched](boost::system::error_code ec) {
        if (ec || !isCurrent(watched) || watched->phase != Attempt::Phase::connected) return;
        const std::int64_t g = watched->generation;
        worker.post({[this, g] {
                         bool alive = false;
                         if (device && generation.load() == g) {
                             auto connected = device->isConnected();
                             alive = connected && *connected;
                         }
                         onProcedure([this, g, alive] { onLinkChecked(g, alive); });
                     },
                     {}});
    });
}

void LinkManager::onLinkChecked(std::int64_t g, bool alive) {
    auto watched = attempt;
    // A disconnect owns the state and the release.
    if (!watched || watched->generation != g || watched->phase != Attempt::Phase::connected) return;
    if (alive) {
        armLinkCheck(watched);
        return;
    }
    attempt.reset();
    release();
    update(
        [](BleState& s) {
            s.Status = "idle";
            s.Transport.clear();
            s.Error = "liaison perdue";
        },
        std::nullopt, LogLine{"!", "liaison Bluetooth perdue"});
}

}  // namespace ambla::ble

/*
 * Presents a simulated belt as a Bluetooth peripheral. The constructor builds the GATT service and
 * remembers which characteristic notifies; start then registers it and keeps the adapter path,
 * which advertiseAgain needs later. Controller writes and the periodic tick both feed the belt,
 * and a frame it produces leaves through send, which wraps it if the layout requires it.
 */
#include "tools/pad/treadmill_server.hpp"

#include <utility>

#include "pad/frames.hpp"
#include "ble/sim/scenario.hpp"

namespace ambla::padtool {

namespace {

using ble::sim::SimClock;

ble::bluez::AdvertisementData advertisementOf(const ble::Transport& layout, const std::string& name) {
    ble::bluez::AdvertisementData data;
    data.localName = name;
    data.serviceUuids = {layout.Service};
    return data;
}

}  // namespace

TreadmillServer::TreadmillServer(sdbus::IConnection& connection, const ble::Transport& layout, const std::string& name)
    : layout_(layout),
      belt_(ble::sim::BeltSettings{}, SimClock::now()),
      application_(connection, "/org/ambla/pad"),
      advertisement_(connection, "/org/ambla/pad/advertisement", advertisementOf(layout, name)) {
    // The same service as the simulated treadmill of this layout, characteristics in its order.
    const auto service = ble::sim::layoutService(layout);
    std::vector<ble::bluez::CharacteristicDefinition> served;
    std::size_t notifyPosition = 0;
    for (const auto& characteristic : service.characteristics) {
        ble::bluez::CharacteristicDefinition entry{characteristic.uuid, characteristic.properties, {}};
        if (ble::sim::sameUuid(characteristic.uuid, layout.WriteUUID)) {
            // The handler keeps this pointer, so the server must not move or go away while the
            // application can still call it.
            entry.handlers.onWrite = [this](std::span<const std::uint8_t> value, bool) { onWrite(value); };
        } else {
            // Taken before the push below, so it is the index this entry is about to get. Were
            // there several such characteristics, the last would be kept.
            notifyPosition = served.size();
        }
        served.push_back(std::move(entry));
    }
    // The position within this service is added to the index addService returns: 0 and position 1
    // give 1.
    notifyIndex_ = application_.addService(service.uuid, std::move(served)) + notifyPosition;
}

void TreadmillServer::start(const std::string& adapterPath, std::function<void(Status)> done) {
    adapterPath_ = adapterPath;
    application_.registerWith(adapterPath, [this, done](Status registered) {
        if (registered.failed()) {
            // A refused service ends the start here, with no advertisement attempted, so done is
            // not called a second time.
            done(registered);
            return;
        }
        advertisement_.registerWith(adapterPath_, done);
    });
}

void TreadmillServer::advertiseAgain(std::function<void(Status)> done) {
    advertisement_.registerWith(adapterPath_, std::move(done));
}

void TreadmillServer::tick(SimClock::time_point now) {
    // With nobody subscribed the belt is not even asked for its periodic frame.
    if (!application_.notifying(notifyIndex_)) return;
    if (auto frame = belt_.periodicStatus(now)) send(*frame);
}

void TreadmillServer::stop() {
    // Undone in the reverse order of start: the advertisement goes before the service it
    // announces.
    advertisement_.unregister();
    application_.unregister();
}

void TreadmillServer::onWrite(std::span<const std::uint8_t> value) {
    if (auto frame = belt_.write(value, layout_.Enveloped, SimClock::now())) send(*frame);
}

void TreadmillServer::send(const pad::Bytes& frame) {
    // The counter advances only when a frame is enveloped, and wraps from 255 to 0.
    application_.notify(notifyIndex_,
                        layout_.Enveloped ? pad::envelope(frame, envelopeSequence_++) : frame);
}

}  // namespace ambla::padtool

// The simulated belt served over BlueZ: one layout's GATT service and LE advertisement, values
// written by a controller fed to the belt, the status frames it answers notified back.
// Owned by ambla-pad's entry and driven on its loop thread (no locks: one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "ble/bluez/gatt_application.hpp"
#include "ble/bluez/le_advertisement.hpp"
#include "ble/sim/belt.hpp"
#include "ble/transports.hpp"
#include "common/expected.hpp"

namespace ambla::padtool {

class TreadmillServer {
public:
    TreadmillServer(sdbus::IConnection& connection, const ble::Transport& layout, const std::string& name);

    // Registers the GATT service, then the advertisement, on adapterPath; done once both are in
    // place or with the first refusal.
    void start(const std::string& adapterPath, std::function<void(Status)> done);
    // Advertises again when bluetoothd dropped the advertisement (its adapter was powered off).
    void advertiseAgain(std::function<void(Status)> done);
    bool advertisementReleased() const { return advertisement_.released(); }
    // About once a second: the frame the belt notifies by itself, while a controller listens.
    void tick(ble::sim::SimClock::time_point now);
    // Withdraws the advertisement and the service.
    void stop();

private:
    void onWrite(std::span<const std::uint8_t> value);
    void send(const pad::Bytes& frame);

    const ble::Transport& layout_;
    ble::sim::Belt belt_;
    ble::bluez::GattApplication application_;
    ble::bluez::LeAdvertisement advertisement_;
    std::string adapterPath_;
    std::size_t notifyIndex_ = 0;
    std::uint8_t envelopeSequence_ = 0;  // the treadmill's own counter of enveloped frames
};

}  // namespace ambla::padtool

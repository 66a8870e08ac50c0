// A GATT server for bluetoothd to publish: services and their characteristics as D-Bus objects
// under one root that answers GetManagedObjects, registered on an adapter through GattManager1.
// Built and driven on the thread that dispatches its bus connection (ambla-pad's loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "common/expected.hpp"

namespace ambla::ble::bluez {

using Bytes = std::vector<std::uint8_t>;

// What the application does when a central reads or writes one of its characteristics.
struct CharacteristicHandlers {
    // Absent: a read answers the value last notified.
    std::function<Bytes()> onRead;
    // withResponse is false for a write command (write without response).
    std::function<void(std::span<const std::uint8_t> value, bool withResponse)> onWrite;
};

// One characteristic of a service, as a central sees it: UUID, GATT property bits (0x02 read,
// 0x04 write without response, 0x08 write, 0x10 notify, 0x20 indicate) and its handlers.
struct CharacteristicDefinition {
    std::string uuid;
    std::uint32_t properties = 0;
    CharacteristicHandlers handlers;
};

class GattApplication {
public:
    // The objects live under root (for example "/org/ambla/pad"), on connection.
    GattApplication(sdbus::IConnection& connection, std::string root);
    ~GattApplication();
    GattApplication(const GattApplication&) = delete;
    GattApplication& operator=(const GattApplication&) = delete;

    // A primary service with its characteristics, in handle order. Returns the index of its first
    // characteristic; the others follow. All services are added before registerWith.
    std::size_t addService(const std::string& uuid, std::vector<CharacteristicDefinition> characteristics);

    // Keeps value as the characteristic's value and sends it to the centrals that subscribed
    // (notification or indication, as its properties say).
    void notify(std::size_t characteristic, Bytes value);
    // A central has asked for the characteristic's notifications or indications.
    bool notifying(std::size_t characteristic) const;

    // GattManager1.RegisterApplication on adapterPath ("/org/bluez/hci0"). bluetoothd reads the
    // tree back before it answers, so the call is asynchronous: done runs on the loop thread.
    void registerWith(const std::string& adapterPath, std::function<void(Status)> done);
    // Withdraws the application from the adapter it was registered on; waits up to 2 s.
    void unregister();

    const std::string& root() const { return root_; }

private:
    struct Characteristic;

    sdbus::IConnection& connection_;
    std::string root_;
    std::unique_ptr<sdbus::IObject> rootObject_;
    std::vector<std::unique_ptr<sdbus::IObject>> services_;
    std::vector<std::unique_ptr<Characteristic>> characteristics_;
    std::unique_ptr<sdbus::IProxy> manager_;
};

// BlueZ's Flags texts for GATT property bits ("read", "write-without-response", "write",
// "notify", "indicate").
std::vector<std::string> flagTexts(std::uint32_t properties);

}  // namespace ambla::ble::bluez

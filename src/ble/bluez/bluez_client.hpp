// The backend's client of bluetoothd: the blocking operations that the BlueZ central and its
// devices are made of, over one bus loop, one device cache and the discovery. Routes BlueZ's
// signals to them. Used only by bluez_central.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "ble/bluez/bluez_bus_loop.hpp"
#include "ble/bluez/bluez_device_cache.hpp"
#include "ble/bluez/bluez_discovery.hpp"
#include "ble/bluez/bluez_objects.hpp"
#include "ble/central.hpp"
#include "common/expected.hpp"

namespace ambla::ble::bluez {

class BluezClient {
public:
    // Opens the system bus and starts the loop; the error tells why the bus is out of reach.
    static Expected<std::unique_ptr<BluezClient>> open();
    ~BluezClient();
    BluezClient(const BluezClient&) = delete;
    BluezClient& operator=(const BluezClient&) = delete;

    // Only this adapter ("hci1") is used from now on; before findAdapter.
    void pinAdapter(const std::string& name) { cache_.pinAdapter("/org/bluez/" + name); }
    // Asks bluetoothd for its objects and keeps the first adapter (or the pinned one).
    Status findAdapter() { return discovery_.findAdapter(); }

    // LE discovery with duplicates until stop, or until the platform ends it.
    Status scan(const ScanHandler& onResult, std::stop_token stop) { return discovery_.scan(onResult, stop); }

    Expected<std::string> devicePath(const DeviceAddress& address);
    // Device1.Connect within 10 s, cancelled by Disconnect when it takes longer.
    Status connectDevice(const std::string& devicePath);
    Status waitServicesResolved(const std::string& devicePath);
    // GattService1 objects of a device, or GattCharacteristic1 objects of a service, in handle order.
    Expected<std::vector<GattObject>> services(const std::string& devicePath);
    Expected<std::vector<GattObject>> characteristics(const std::string& servicePath);
    Status startNotify(const std::string& devicePath, const std::string& characteristicPath, ValueHandler onValue);
    Status writeValue(const std::string& characteristicPath, std::vector<std::uint8_t> data, bool withResponse);
    Expected<bool> isConnected(const std::string& devicePath);
    // Stops value delivery for the device, then disconnects it; failures are ignored.
    void disconnectDevice(const std::string& devicePath);

private:
    struct Subscription {
        std::string devicePath;
        ValueHandler onValue;
    };

    explicit BluezClient(std::unique_ptr<BusLoop> loop);

    // ---- Loop thread: BlueZ's signals
    void installMatches();
    void onInterfacesAdded(sdbus::Message& message);
    void onInterfacesRemoved(sdbus::Message& message);
    void onPropertiesChanged(sdbus::Message& message);
    void onNameOwnerChanged(sdbus::Message& message);
    void onDeviceChanged(const std::string& path, const Properties& changed,
                         const std::vector<std::string>& invalidated);
    void finishResolvedWaiters(const std::string& devicePath, const Status& result);
    Expected<std::vector<GattObject>> listGattObjects(const char* interface, const char* parentProperty,
                                                      const std::string& parentPath);

    // Declared first: destroyed last, once the loop thread that uses the rest has ended.
    std::unique_ptr<BusLoop> loop_;
    DeviceCache cache_;
    Discovery discovery_{*loop_, cache_};

    // Loop thread only.
    std::map<std::string, Subscription> subscriptions_;
    std::multimap<std::string, Completion<Status>> resolvedWaiters_;
};

}  // namespace ambla::ble::bluez

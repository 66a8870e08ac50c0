// What the BlueZ client knows of bluetoothd's objects: its adapters, the one in use, its
// devices with their advertised data, and whether bluetoothd is on the bus at all.
// Fed by GetManagedObjects and BlueZ's signals; read and written on the loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ble/bluez/bluez_objects.hpp"
#include "ble/central.hpp"

namespace ambla::ble::bluez {

struct DeviceInfo {
    std::string address;
    std::string addressType;
    std::optional<std::string> name;
    std::optional<std::string> alias;
    std::optional<std::int16_t> rssi;
    std::vector<std::string> uuids;
};

class DeviceCache {
public:
    // Replaces the adapters and devices with those of a GetManagedObjects answer.
    void seed(const ManagedObjects& objects);
    // An object that InterfacesAdded announced: kept when it is an adapter or a device.
    void add(const std::string& path, const Interfaces& interfaces);
    // Interfaces that InterfacesRemoved announced gone from path.
    void remove(const std::string& path, const std::vector<std::string>& interfaces);
    // Device1's PropertiesChanged; the device, or null when it is not known.
    const DeviceInfo* update(const std::string& path, const Properties& changed,
                             const std::vector<std::string>& invalidated);

    const DeviceInfo* device(const std::string& path) const;
    // The device object of an address, preferring one under the adapter in use.
    std::optional<std::string> devicePath(const std::string& address) const;
    // What the device advertised, once its address and signal strength are known.
    std::optional<Advertisement> advertisement(const std::string& path) const;

    // Keeps the adapter in use while bluetoothd still has it, else takes the first, or only the
    // pinned one when there is one; false when none.
    bool chooseAdapter();
    void pinAdapter(std::string path) { pinned_ = std::move(path); }
    // Why chooseAdapter found none, in French.
    std::string noAdapterText() const;
    const std::string& adapter() const { return adapter_; }

    // bluetoothd left the bus, and with it every object it had; or it came back.
    void bluezGone();
    void bluezBack() { bluezPresent_ = true; }
    bool bluezPresent() const { return bluezPresent_; }

private:
    std::map<std::string, DeviceInfo> devices_;
    std::set<std::string> adapters_;
    std::string adapter_;
    std::string pinned_;  // "/org/bluez/hci1" when the person named the adapter
    bool bluezPresent_ = true;
};

}  // namespace ambla::ble::bluez

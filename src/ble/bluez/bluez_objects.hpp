// BlueZ's D-Bus vocabulary as the client uses it: interface names, the shape of the object
// tree GetManagedObjects returns, call time limits, reading properties, listing GATT objects.
// Shared by the BlueZ client's loop, device cache, discovery and operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace ambla::ble::bluez {

using namespace std::chrono_literals;

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kService = "org.bluez.GattService1";
inline constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";

inline constexpr auto kCallLimit = 5s;  // ordinary questions to bluetoothd
inline constexpr auto kStopLimit = 2s;  // StopDiscovery
inline constexpr auto kMargin = 1s;     // waiting threads give the loop's own time-outs a head start

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// A GATT service or characteristic object of BlueZ.
struct GattObject {
    std::string path;
    std::string uuid;
    std::uint32_t properties = 0;  // characteristics only
    unsigned handle = 0;
};

// The property's value when present and of type T.
template <class T>
std::optional<T> propertyValue(const Properties& properties, const char* key) {
    const auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    try {
        if (!it->second.containsValueOfType<T>()) return std::nullopt;
        return it->second.get<T>();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// True when path names an object strictly below parent ("/org/bluez/hci0/dev_…" under "/org/bluez/hci0").
bool isUnder(const std::string& path, const std::string& parent);

// French description of a failed call, with BlueZ's own text kept.
std::string describe(const sdbus::Error& error);

// The objects with interface (kService or kCharacteristic) whose parentProperty ("Device" or
// "Service") is parentPath, in attribute handle order.
std::vector<GattObject> gattObjects(const ManagedObjects& objects, const char* interface, const char* parentProperty,
                                    const std::string& parentPath);

}  // namespace ambla::ble::bluez

/*
 * Mirrors bluetoothd's object tree in two maps keyed by object path, one of adapters and one of
 * devices. A full answer replaces both through seed, then add, update and remove apply each
 * signal, with one shared routine copying properties into a DeviceInfo. chooseAdapter works from
 * the adapters held at that moment, so it belongs after seed. Lookups by path or address then turn
 * a stored device into an Advertisement.
 */
#include "ble/bluez/bluez_device_cache.hpp"

#include <algorithm>
#include <cctype>

#include "ble/bluez/bluez_text.hpp"
#include "common/text.hpp"

namespace ambla::ble::bluez {

namespace {

// A property that is absent or of another type leaves its field as it was, so the same routine
// fills a new entry and merges a partial change.
void apply(DeviceInfo& info, const Properties& properties) {
    if (auto v = propertyValue<std::string>(properties, "Address")) info.address = *v;
    if (auto v = propertyValue<std::string>(properties, "AddressType")) info.addressType = *v;
    if (auto v = propertyValue<std::string>(properties, "Name")) info.name = *v;
    if (auto v = propertyValue<std::string>(properties, "Alias")) info.alias = *v;
    if (auto v = propertyValue<std::int16_t>(properties, "RSSI")) info.rssi = *v;
    if (auto v = propertyValue<std::vector<std::string>>(properties, "UUIDs")) info.uuids = *v;
}

bool sameAddress(const std::string& a, const std::string& b) {
    return equalFoldAscii(a, b);
}

bool has(const std::vector<std::string>& interfaces, const char* interface) {
    return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

}  // namespace

void DeviceCache::seed(const ManagedObjects& objects) {
    devices_.clear();
    adapters_.clear();
    for (const auto& [path, interfaces] : objects) {
        if (interfaces.count(kAdapter)) adapters_.insert(path);
        if (const auto device = interfaces.find(kDevice); device != interfaces.end()) {
            apply(devices_[path], device->second);
        }
    }
}

// Starts from an empty DeviceInfo, so nothing of an earlier object at the same path survives;
// update merges instead.
void DeviceCache::add(const std::string& path, const Interfaces& interfaces) {
    if (interfaces.count(kAdapter)) adapters_.insert(path);
    const auto device = interfaces.find(kDevice);
    if (device == interfaces.end()) return;
    DeviceInfo info;
    apply(info, device->second);
    devices_[path] = info;
}

void DeviceCache::remove(const std::string& path, const std::vector<std::string>& interfaces) {
    if (has(interfaces, kDevice)) devices_.erase(path);
    if (has(interfaces, kAdapter)) {
        adapters_.erase(path);
        // Forgetting the adapter in use makes the next chooseAdapter pick again among those left.
        if (adapter_ == path) adapter_.clear();
    }
}

const DeviceInfo* DeviceCache::update(const std::string& path, const Properties& changed,
                                      const std::vector<std::string>& invalidated) {
    const auto it = devices_.find(path);
    if (it == devices_.end()) return nullptr;
    auto& info = it->second;
    apply(info, changed);
    for (const auto& key : invalidated) {
        if (key == "RSSI") info.rssi.reset();
        if (key == "Name") info.name.reset();
        if (key == "Alias") info.alias.reset();
    }
    // Points into the map: it stays valid while other devices come and go, but not once this entry
    // is erased or the maps are cleared.
    return &info;
}

const DeviceInfo* DeviceCache::device(const std::string& path) const {
    const auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : &it->second;
}

std::optional<std::string> DeviceCache::devicePath(const std::string& address) const {
    std::optional<std::string> found;
    for (const auto& [path, info] : devices_) {
        if (!sameAddress(info.address, address)) continue;
        // The first match is kept unless a later one lies under the adapter in use. With the
        // device under hci0 and hci1 and hci1 in use, the hci0 path is found first, then replaced.
        if (!found || isUnder(path, adapter_)) found = path;
    }
    return found;
}

std::optional<Advertisement> DeviceCache::advertisement(const std::string& path) const {
    const DeviceInfo* info = device(path);
    if (!info) return std::nullopt;
    const auto address = parseAddress(info->address, info->addressType);
    if (!address || !info->rssi) return std::nullopt;
    Advertisement advertisement;
    advertisement.address = *address;
    advertisement.rssi = *info->rssi;
    advertisement.localName = advertisedName(info->name, info->alias, info->address);
    advertisement.serviceUuids = info->uuids;
    return advertisement;
}

// A pinned adapter has no fallback: if it is absent, adapter_ becomes empty. Otherwise "first"
// means first in string order, so hci0 comes before hci1.
bool DeviceCache::chooseAdapter() {
    if (!pinned_.empty()) {
        adapter_ = adapters_.count(pinned_) ? pinned_ : std::string();
        return !adapter_.empty();
    }
    if (adapter_.empty() || !adapters_.count(adapter_)) {
        adapter_ = adapters_.empty() ? std::string() : *adapters_.begin();
    }
    return !adapter_.empty();
}

std::string DeviceCache::noAdapterText() const {
    if (pinned_.empty()) return "aucun adaptateur Bluetooth : BlueZ n'en signale aucun";
    // Keeps what follows the last slash: "/org/bluez/hci1" gives "hci1". Without a slash, npos + 1
    // wraps to 0 and the whole text is used.
    return "l'adaptateur " + pinned_.substr(pinned_.rfind('/') + 1) + " est introuvable : BlueZ ne le signale pas";
}

void DeviceCache::bluezGone() {
    bluezPresent_ = false;
    devices_.clear();
    adapters_.clear();
}

}  // namespace ambla::ble::bluez

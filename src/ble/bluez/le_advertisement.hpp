// An LE advertisement for bluetoothd to broadcast: local name, service UUIDs, service and
// manufacturer data, as an LEAdvertisement1 object registered through LEAdvertisingManager1.
// Built and driven on the thread that dispatches its bus connection (ambla-pad's loop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "common/expected.hpp"

namespace ambla::ble::bluez {

struct AdvertisementData {
    std::string localName;
    std::vector<std::string> serviceUuids;                              // 36-character texts
    std::map<std::string, std::vector<std::uint8_t>> serviceData;       // service UUID → bytes
    std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturerData;  // company id → bytes
    // Flagged "general discoverable" whatever the adapter's own Discoverable: a central that
    // searches without a filter (the general discovery procedure, bluetoothd's own discovery)
    // passes over an advertisement without that flag.
    bool discoverable = false;
};

class LeAdvertisement {
public:
    LeAdvertisement(sdbus::IConnection& connection, std::string path, AdvertisementData data);
    ~LeAdvertisement();
    LeAdvertisement(const LeAdvertisement&) = delete;
    LeAdvertisement& operator=(const LeAdvertisement&) = delete;

    // LEAdvertisingManager1.RegisterAdvertisement on adapterPath; done runs on the loop thread.
    void registerWith(const std::string& adapterPath, std::function<void(Status)> done);
    // Withdraws it; waits up to 2 s.
    void unregister();

    // bluetoothd let the advertisement go by itself (its Release call), for instance when the
    // adapter was powered off: it must be registered again to be heard.
    bool released() const { return released_; }

private:
    sdbus::IConnection& connection_;
    std::string path_;
    AdvertisementData data_;
    bool released_ = false;
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<sdbus::IProxy> manager_;
};

}  // namespace ambla::ble::bluez

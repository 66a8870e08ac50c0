// Adapter1's side of the BlueZ client: finding the adapter, and the LE discovery session with
// the devices it hears. Owned by the BluezClient, which routes BlueZ's signals to its hooks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "ble/bluez/bluez_bus_loop.hpp"
#include "ble/bluez/bluez_device_cache.hpp"
#include "ble/central.hpp"
#include "common/expected.hpp"

namespace ambla::ble::bluez {

class Discovery {
public:
    Discovery(BusLoop& loop, DeviceCache& cache) : loop_(loop), cache_(cache) {}

    // ---- Callers' threads

    // Asks bluetoothd for its objects and keeps the first adapter.
    Status findAdapter();
    // LE discovery with duplicates until stop, or until the platform ends it.
    Status scan(const ScanHandler& onResult, std::stop_token stop);
    // Ends a discovery whose caller never stopped it, before the client closes.
    void stopLeftover();

    // ---- Loop thread: BlueZ's signals, after the device cache took them in

    void onDeviceAdded(const std::string& path);
    void onDeviceChanged(const std::string& path, const Properties& changed);
    void onDeviceRemoved(const std::string& path);
    void onAdapterChanged(const std::string& path, const Properties& changed);
    void onAdapterRemoved(const std::string& path);
    void onBluezGone();

private:
    struct Session {
        ScanHandler onResult;
        std::string adapter;
        std::set<std::string> heard;  // devices heard during this scan
        bool started = false;         // StartDiscovery succeeded
        bool finished = false;        // the scan's caller has stopped waiting
        std::chrono::steady_clock::time_point startedAt;
        std::shared_ptr<std::optional<Status>> ended;  // set when the platform ends the scan
    };

    // Loop thread.
    void begin(const std::shared_ptr<Session>& session, Completion<Status> done);
    void finish(std::shared_ptr<Session> session, Completion<Status> done);
    bool listening(const std::string& path) const;
    void report(const std::string& path);
    void end(const std::string& why);

    BusLoop& loop_;
    DeviceCache& cache_;
    std::shared_ptr<Session> session_;  // loop thread only
};

}  // namespace ambla::ble::bluez

// The backend's client of bluetoothd: one system-bus connection driven by poll on a thread
// of its own, a cache of BlueZ's devices fed by its signals, and the blocking operations
// that the BlueZ central and its devices are made of. Used only by bluez_central.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ble/central.hpp"
#include "common/expected.hpp"

namespace ambla::ble::bluez {

// A GATT service or characteristic object of BlueZ.
struct GattObject {
    std::string path;
    std::string uuid;
    std::uint32_t properties = 0;  // characteristics only
    unsigned handle = 0;
};

class BluezClient {
public:
    // Opens the system bus and starts the loop; the error tells why the bus is out of reach.
    static Expected<std::unique_ptr<BluezClient>> open();
    ~BluezClient();
    BluezClient(const BluezClient&) = delete;
    BluezClient& operator=(const BluezClient&) = delete;

    // Asks bluetoothd for its objects and keeps the first adapter.
    Status findAdapter();

    // LE discovery with duplicates until stop, or until the platform ends it.
    Status scan(const ScanHandler& onResult, std::stop_token stop);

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
    using Properties = std::map<std::string, sdbus::Variant>;
    using Interfaces = std::map<std::string, Properties>;
    using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

    // Where waiting threads meet results handed over by the loop thread.
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Error> death;  // set once the bus connection is gone for good
    };

    template <class R>
    class Completion {
    public:
        Completion(std::shared_ptr<Rendezvous> rendezvous, std::shared_ptr<std::optional<R>> slot)
            : rendezvous_(std::move(rendezvous)), slot_(std::move(slot)) {}
        void operator()(R result) const;

    private:
        std::shared_ptr<Rendezvous> rendezvous_;
        std::shared_ptr<std::optional<R>> slot_;
    };

    struct DeviceInfo {
        std::string address;
        std::string addressType;
        std::optional<std::string> name;
        std::optional<std::string> alias;
        std::optional<std::int16_t> rssi;
        std::vector<std::string> uuids;
    };

    struct ScanSession {
        ScanHandler onResult;
        std::string adapter;
        std::set<std::string> heard;  // devices heard during this scan
        bool started = false;         // StartDiscovery succeeded
        bool finished = false;        // the scan's caller has stopped waiting
        std::chrono::steady_clock::time_point startedAt;
        std::shared_ptr<std::optional<Status>> ended;  // set when the platform ends the scan
    };

    struct Subscription {
        std::string devicePath;
        ValueHandler onValue;
    };

    struct ProxyEntry {
        std::unique_ptr<sdbus::IProxy> proxy;
        int pending = 0;     // calls waiting for their reply: the proxy must outlive them
        bool stale = false;  // drop once idle
    };

    explicit BluezClient(std::unique_ptr<sdbus::IConnection> connection);

    // ---- loop thread machinery
    void run();
    void stop();
    bool post(std::function<void()> job);
    void die(Error reason);
    template <class R, class Work>
    R ask(std::chrono::milliseconds limit, R onTimeout, Work work);
    template <class... Out, class Done, class... In>
    void callAsync(const std::string& path, const std::string& interface, const std::string& method,
                   std::chrono::milliseconds limit, Done done, In&&... in);
    ProxyEntry& proxyFor(const std::string& path);
    void releaseProxy(const std::string& path);
    void forgetProxies(const std::string& prefix);

    // ---- loop thread: BlueZ's signals and cache
    void installMatches();
    void onInterfacesAdded(sdbus::Message& message);
    void onInterfacesRemoved(sdbus::Message& message);
    void onPropertiesChanged(sdbus::Message& message);
    void onNameOwnerChanged(sdbus::Message& message);
    void seed(const ManagedObjects& objects);
    void updateDevice(const std::string& path, const Properties& changed, const std::vector<std::string>& invalidated);
    void report(const std::string& path);
    void endScan(const std::string& why);
    void finishResolvedWaiters(const std::string& devicePath, const Status& result);
    std::vector<GattObject> gattObjects(const ManagedObjects& objects, const char* interface,
                                        const char* parentProperty, const std::string& parentPath);

    Error lostBluez() const;

    // Declared first: destroyed last, after everything made from it.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::shared_ptr<Rendezvous> rendezvous_ = std::make_shared<Rendezvous>();

    // Shared with other threads, under rendezvous_->mutex.
    std::vector<std::function<void()>> jobs_;
    bool stopping_ = false;
    int wakeFd_ = -1;
    std::thread thread_;

    // Loop thread only.
    std::map<std::string, ProxyEntry> proxies_;
    std::vector<sdbus::Slot> matches_;
    std::map<std::string, DeviceInfo> devices_;
    std::set<std::string> adapters_;
    std::string adapter_;
    bool bluezPresent_ = true;
    std::shared_ptr<ScanSession> scan_;
    std::map<std::string, Subscription> subscriptions_;
    std::multimap<std::string, Completion<Status>> resolvedWaiters_;
};

}  // namespace ambla::ble::bluez

// The BLE central on Linux: BlueZ's bluetoothd over the system D-Bus. The link manager's
// worker drives it; the D-Bus traffic itself runs on the BlueZ client's own thread.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ble/backends.hpp"
#include "ble/bluez/bluez_client.hpp"

namespace ambla::ble {

namespace {

using bluez::BluezClient;

// One connected device, addressed by its object path. BlueZ names GATT objects by path while
// callers hold numeric ids, so discovery hands out ids and paths_ translates them back. Sharing
// client_ keeps the bus connection alive while a device exists, even after its central is gone.
class BluezDevice final : public Device {
public:
    BluezDevice(std::shared_ptr<BluezClient> client, std::string path)
        : client_(std::move(client)), path_(std::move(path)) {}
    // Dropping the device drops the link. After an explicit disconnect() released_ is already set
    // and this does nothing.
    ~BluezDevice() override { disconnect(); }

    Expected<std::vector<GattService>> discoverServices() override {
        // The objects are listed only after this wait, since a listing taken earlier could miss
        // services still being discovered.
        if (const Status resolved = client_->waitServicesResolved(path_); resolved.failed()) return resolved.error();
        auto found = client_->services(path_);
        if (!found) return found.error();
        std::vector<GattService> services;
        for (const auto& object : *found) {
            // One counter serves services and characteristics, so an id never means both: with two
            // services numbered 1 and 2, the first characteristic listed gets 3. A repeated
            // discovery adds new ids and leaves the earlier ones valid.
            const std::uint64_t id = ++lastId_;
            paths_[id] = object.path;
            services.push_back(GattService{object.uuid, id});
        }
        return services;
    }

    Expected<std::vector<GattCharacteristic>> discoverCharacteristics(const GattService& service) override {
        const auto path = paths_.find(service.id);
        // An id has meaning only with the device object that issued it, since each instance counts
        // from 1. An unknown id fails here without touching the bus.
        if (path == paths_.end()) return Error{"service inconnu de cet appareil"};
        auto found = client_->characteristics(path->second);
        if (!found) return found.error();
        std::vector<GattCharacteristic> characteristics;
        for (const auto& object : *found) {
            const std::uint64_t id = ++lastId_;
            paths_[id] = object.path;
            characteristics.push_back(GattCharacteristic{object.uuid, object.properties, id});
        }
        return characteristics;
    }

    Status subscribe(const GattCharacteristic& characteristic, ValueHandler onValue) override {
        const auto path = paths_.find(characteristic.id);
        if (path == paths_.end()) return failure("caractéristique inconnue de cet appareil");
        // BlueZ picks notification or indication from the characteristic's own flags.
        return client_->startNotify(path_, path->second, std::move(onValue));
    }

    Status write(const GattCharacteristic& characteristic, std::span<const std::uint8_t> data,
                 bool withResponse) override {
        const auto path = paths_.find(characteristic.id);
        if (path == paths_.end()) return failure("caractéristique inconnue de cet appareil");
        // The bytes are copied because the job runs on the loop thread and can outlast this call
        // when the wait times out, while data only borrows the caller's buffer.
        return client_->writeValue(path->second, std::vector<std::uint8_t>(data.begin(), data.end()), withResponse);
    }

    Expected<bool> isConnected() override {
        if (released_) return false;
        return client_->isConnected(path_);
    }

    void disconnect() override {
        if (released_) return;
        released_ = true;
        client_->disconnectDevice(path_);
    }

private:
    std::shared_ptr<BluezClient> client_;
    std::string path_;
    std::map<std::uint64_t, std::string> paths_;  // services and characteristics handed out
    std::uint64_t lastId_ = 0;
    bool released_ = false;
};

class BluezCentral final : public Central {
public:
    explicit BluezCentral(std::string adapter) : adapter_(std::move(adapter)) {}

    Status start() override {
        auto client = BluezClient::open();
        if (!client) return remember(client.error());
        std::shared_ptr<BluezClient> opened(std::move(*client));
        if (!adapter_.empty()) opened->pinAdapter(adapter_);
        if (const Status found = opened->findAdapter(); found.failed()) return remember(found.error());
        // Set only once an adapter was found, so a non-null client_ means a start that succeeded.
        // On an earlier return opened is destroyed, which ends its loop thread, and startError_
        // keeps the reason for later calls.
        client_ = std::move(opened);
        return ok();
    }

    Status scan(const ScanHandler& onResult, std::stop_token stop) override {
        if (!client_) return startError_;
        return client_->scan(onResult, std::move(stop));
    }

    Expected<std::unique_ptr<Device>> connect(const DeviceAddress& address) override {
        if (!client_) return startError_.error();
        // Connect is a call on the device's own object, so the address has to be turned into a
        // path first; an address BlueZ does not know ends here.
        auto path = client_->devicePath(address);
        if (!path) return path.error();
        if (const Status connected = client_->connectDevice(*path); connected.failed()) return connected.error();
        return std::unique_ptr<Device>(std::make_unique<BluezDevice>(client_, *path));
    }

private:
    Status remember(Error error) {
        startError_ = std::move(error);
        return startError_;
    }

    std::string adapter_;
    std::shared_ptr<BluezClient> client_;
    // What scan and connect report before any start; a failed start replaces it with its own
    // reason.
    Status startError_ = failure("Bluetooth n'a pas été démarré");
};

}  // namespace

std::unique_ptr<Central> makeNativeCentral(const std::string& adapter) {
    return std::make_unique<BluezCentral>(adapter);
}

}  // namespace ambla::ble

/*
 * Exports one advertisement as a D-Bus object and asks BlueZ to broadcast it. The constructor
 * publishes the properties, registerWith passes the object's path to the adapter, and bluetoothd
 * then reads the content through the getters. released_ links the two sides: BlueZ's Release sets
 * it, a successful registration clears it, and unregister consults it.
 */
#include "ble/bluez/le_advertisement.hpp"

#include <utility>

#include "ble/bluez/bluez_objects.hpp"

namespace ambla::ble::bluez {

namespace {

constexpr const char* kAdvertisement = "org.bluez.LEAdvertisement1";
constexpr const char* kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
constexpr auto kUnregisterLimit = 2s;

}  // namespace

LeAdvertisement::LeAdvertisement(sdbus::IConnection& connection, std::string path, AdvertisementData data)
    : connection_(connection), path_(std::move(path)), data_(std::move(data)) {
    object_ = sdbus::createObject(connection_, path_);
    // Connectable: a treadmill accepts a controller's connection.
    object_->registerProperty("Type").onInterface(kAdvertisement).withGetter([] { return std::string("peripheral"); });
    // The getters read data_ through this at each query, so the object must stay at one address
    // while it is exported.
    object_->registerProperty("LocalName").onInterface(kAdvertisement).withGetter([this] { return data_.localName; });
    object_->registerProperty("ServiceUUIDs").onInterface(kAdvertisement).withGetter([this] {
        return data_.serviceUuids;
    });
    // The interface types this property as a dictionary of variants, hence the wrapping of each
    // byte array.
    object_->registerProperty("ServiceData").onInterface(kAdvertisement).withGetter([this] {
        Properties entries;
        for (const auto& [uuid, bytes] : data_.serviceData) entries.emplace(uuid, sdbus::Variant(bytes));
        return entries;
    });
    object_->registerProperty("ManufacturerData").onInterface(kAdvertisement).withGetter([this] {
        std::map<std::uint16_t, sdbus::Variant> entries;
        for (const auto& [company, bytes] : data_.manufacturerData) entries.emplace(company, sdbus::Variant(bytes));
        return entries;
    });
    // When not asked for, the property is left out rather than published as false.
    if (data_.discoverable) {
        object_->registerProperty("Discoverable").onInterface(kAdvertisement).withGetter([] { return true; });
    }
    // bluetoothd calls Release when it drops the advertisement on its own.
    object_->registerMethod("Release").onInterface(kAdvertisement).implementedAs([this] { released_ = true; });
    object_->finishRegistration();
}

LeAdvertisement::~LeAdvertisement() {
    // The proxy goes first: the reply handler set in registerWith captures this.
    manager_.reset();
    object_.reset();
}

void LeAdvertisement::registerWith(const std::string& adapterPath, std::function<void(Status)> done) {
    try {
        manager_ = sdbus::createProxy(connection_, kBluez, adapterPath);
        manager_->callMethodAsync("RegisterAdvertisement")
            .onInterface(kAdvertisingManager)
            .withArguments(sdbus::ObjectPath(path_), Properties{})
            .uponReplyInvoke([this, done](const sdbus::Error* error) {
                // Cleared only on success: after a Release, a refused new registration leaves the
                // advertisement marked as released.
                if (!error) released_ = false;
                done(error ? failure("BlueZ refuse l'annonce : " + describe(*error)) : ok());
            });
    } catch (const sdbus::Error& error) {
        done(failure("BlueZ refuse l'annonce : " + describe(error)));
    }
}

void LeAdvertisement::unregister() {
    // After Release, bluetoothd no longer holds the advertisement, so there is nothing to
    // withdraw.
    if (!manager_ || released_) return;
    try {
        manager_->callMethod("UnregisterAdvertisement")
            .onInterface(kAdvertisingManager)
            .withTimeout(kUnregisterLimit)
            .withArguments(sdbus::ObjectPath(path_));
    } catch (const sdbus::Error&) {
        // bluetoothd drops an advertisement whose owner leaves the bus anyway.
    }
}

}  // namespace ambla::ble::bluez

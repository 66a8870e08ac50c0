/*
 * Exports a GATT server as D-Bus objects and hands it to BlueZ. addService builds the tree,
 * registerWith gives its root path to the adapter, and from then on bluetoothd calls into the
 * objects to read, write and switch notifications. Those callbacks and notify work on the same
 * record per characteristic, without a lock, so they count on running on one thread. notify stores
 * a value and signals the change only while notifications are on.
 */
#include "ble/bluez/gatt_application.hpp"

#include <cstdio>
#include <map>
#include <utility>

#include "ble/bluez/bluez_objects.hpp"
#include "ble/central.hpp"

namespace ambla::ble::bluez {

namespace {

constexpr const char* kGattManager = "org.bluez.GattManager1";
constexpr auto kUnregisterLimit = 2s;

// Pads the index to four hex digits: index 26 under "/org/ambla/pad" with kind "service" gives
// "/org/ambla/pad/service001a".
std::string childPath(const std::string& parent, const char* kind, std::size_t index) {
    char number[8];
    std::snprintf(number, sizeof number, "%04zx", index);
    return parent + "/" + kind + number;
}

}  // namespace

std::vector<std::string> flagTexts(std::uint32_t properties) {
    // The table's order is the order of the texts, and bits without a row are dropped: 0x18 gives
    // "write", then "notify".
    static const std::pair<std::uint32_t, const char*> kFlags[] = {
        {0x02, "read"},
        {kPropWriteWithoutResponse, "write-without-response"},
        {kPropWrite, "write"},
        {kPropNotify, "notify"},
        {kPropIndicate, "indicate"},
    };
    std::vector<std::string> texts;
    for (const auto& [bit, text] : kFlags) {
        if (properties & bit) texts.emplace_back(text);
    }
    return texts;
}

// One characteristic object: its D-Bus face and the state bluetoothd reads.
struct GattApplication::Characteristic {
    std::unique_ptr<sdbus::IObject> object;
    std::string uuid;
    sdbus::ObjectPath service;
    std::uint32_t properties = 0;
    CharacteristicHandlers handlers;
    // Last value given to notify, empty until then; a central's write does not change it.
    Bytes value;
    // One flag for the characteristic, not a count of subscribers: a single StopNotify clears it.
    bool notifying = false;

    // Each piece of a long read fetches the whole value again, through onRead when there is one,
    // and returns its tail: 30 bytes read at offset 22 give the last 8.
    Bytes read(const Properties& options) const {
        Bytes whole = handlers.onRead ? handlers.onRead() : value;
        // A long value is read in pieces, each from the offset bluetoothd asks for.
        const std::size_t offset = propertyValue<std::uint16_t>(options, "offset").value_or(0);
        // An offset equal to the size passes and gives an empty answer; one past it would put the
        // start iterator beyond the end. sdbus-c++ sends the thrown error back as the call's
        // reply.
        if (offset > whole.size()) throw sdbus::Error("org.bluez.Error.InvalidOffset", "offset beyond the value");
        return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(offset), whole.end());
    }

    void write(const Bytes& data, const Properties& options) const {
        // BlueZ says which kind of write the central made; "request" when it does not say.
        const auto type = propertyValue<std::string>(options, "type").value_or("request");
        // Any type but "command" counts as a write that expects a response.
        const bool withResponse = type != "command";
        // Tests only the bit for the kind of write made: with properties 0x04, a "request" is
        // checked against 0x08 and refused, while a "command" passes.
        if ((properties & (withResponse ? kPropWrite : kPropWriteWithoutResponse)) == 0) {
            throw sdbus::Error("org.bluez.Error.NotPermitted", "write type not allowed");
        }
        // The span views the call's own argument, so a handler must copy the bytes it wants to
        // keep.
        if (handlers.onWrite) handlers.onWrite(std::span<const std::uint8_t>(data.data(), data.size()), withResponse);
    }
};

GattApplication::GattApplication(sdbus::IConnection& connection, std::string root)
    : connection_(connection), root_(std::move(root)) {
    rootObject_ = sdbus::createObject(connection_, root_);
    rootObject_->addObjectManager();
}

// Does not call unregister: an owner that keeps the bus connection open withdraws the application
// first.
GattApplication::~GattApplication() {
    // Objects go before the root that lists them.
    characteristics_.clear();
    services_.clear();
    manager_.reset();
    rootObject_.reset();
}

// Paths and returned indexes count differently. Characteristic paths restart at char0000 in each
// service, while indexes run across all services: if the first service has three characteristics,
// the second one's first is char0000 in its path but index 3 for notify.
std::size_t GattApplication::addService(const std::string& uuid, std::vector<CharacteristicDefinition> specs) {
    const std::string servicePath = childPath(root_, "service", services_.size());
    auto service = sdbus::createObject(connection_, servicePath);
    service->registerProperty("UUID").onInterface(kService).withGetter([uuid] { return uuid; });
    service->registerProperty("Primary").onInterface(kService).withGetter([] { return true; });
    service->finishRegistration();
    services_.push_back(std::move(service));

    const std::size_t first = characteristics_.size();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // On the heap because the callbacks below keep a raw pointer to it, which must stay valid
        // when characteristics_ grows. The entry owns the object holding those callbacks, so they
        // go together.
        auto entry = std::make_unique<Characteristic>();
        entry->uuid = specs[i].uuid;
        entry->service = sdbus::ObjectPath(servicePath);
        entry->properties = specs[i].properties;
        entry->handlers = std::move(specs[i].handlers);
        Characteristic* raw = entry.get();
        auto& object = entry->object = sdbus::createObject(connection_, childPath(servicePath, "char", i));
        object->registerProperty("UUID").onInterface(kCharacteristic).withGetter([raw] { return raw->uuid; });
        object->registerProperty("Service").onInterface(kCharacteristic).withGetter([raw] { return raw->service; });
        object->registerProperty("Flags").onInterface(kCharacteristic).withGetter([raw] {
            return flagTexts(raw->properties);
        });
        // Answers the stored value even when onRead is set; only ReadValue consults the handler.
        object->registerProperty("Value").onInterface(kCharacteristic).withGetter([raw] { return raw->value; });
        object->registerProperty("Notifying").onInterface(kCharacteristic).withGetter([raw] {
            return raw->notifying;
        });
        object->registerMethod("ReadValue")
            .onInterface(kCharacteristic)
            .withInputParamNames("options")
            .withOutputParamNames("value")
            .implementedAs([raw](const Properties& options) { return raw->read(options); });
        object->registerMethod("WriteValue")
            .onInterface(kCharacteristic)
            .withInputParamNames("value", "options")
            .implementedAs([raw](const Bytes& value, const Properties& options) { raw->write(value, options); });
        // Only turns the flag on; the central receives nothing until the next notify.
        object->registerMethod("StartNotify").onInterface(kCharacteristic).implementedAs([raw] {
            if ((raw->properties & (kPropNotify | kPropIndicate)) == 0) {
                throw sdbus::Error("org.bluez.Error.NotSupported", "no notifications on this characteristic");
            }
            raw->notifying = true;
        });
        object->registerMethod("StopNotify").onInterface(kCharacteristic).implementedAs([raw] {
            raw->notifying = false;
        });
        // bluetoothd reports each confirmed indication; nothing waits for them here.
        object->registerMethod("Confirm").onInterface(kCharacteristic).implementedAs([] {});
        // Puts the object on the bus, so it follows the last property and method.
        object->finishRegistration();
        characteristics_.push_back(std::move(entry));
    }
    return first;
}

// Stores the value even when nobody is subscribed, so that a later read without onRead finds it.
// An unknown index is ignored.
void GattApplication::notify(std::size_t characteristic, Bytes value) {
    if (characteristic >= characteristics_.size()) return;
    auto& entry = *characteristics_[characteristic];
    // Stored before the signal, which fills in Value by calling its getter.
    entry.value = std::move(value);
    // bluetoothd turns a change of Value into a notification or an indication to every
    // central whose client configuration asks for one.
    if (entry.notifying) entry.object->emitPropertiesChangedSignal(kCharacteristic, {"Value"});
}

bool GattApplication::notifying(std::size_t characteristic) const {
    return characteristic < characteristics_.size() && characteristics_[characteristic]->notifying;
}

// A call that cannot be sent is reported through done before this returns; otherwise done waits
// for BlueZ's reply, so the callback holds its own copy.
void GattApplication::registerWith(const std::string& adapterPath, std::function<void(Status)> done) {
    try {
        manager_ = sdbus::createProxy(connection_, kBluez, adapterPath);
        manager_->callMethodAsync("RegisterApplication")
            .onInterface(kGattManager)
            .withArguments(sdbus::ObjectPath(root_), Properties{})
            .uponReplyInvoke([done](const sdbus::Error* error) {
                // A null error means that BlueZ accepted.
                done(error ? failure("BlueZ refuse le service GATT : " + describe(*error)) : ok());
            });
    } catch (const sdbus::Error& error) {
        done(failure("BlueZ refuse le service GATT : " + describe(error)));
    }
}

void GattApplication::unregister() {
    // No proxy means registerWith was never tried.
    if (!manager_) return;
    try {
        // Blocks for the reply; a refusal and a timeout both arrive as sdbus::Error and are
        // dropped.
        manager_->callMethod("UnregisterApplication")
            .onInterface(kGattManager)
            .withTimeout(kUnregisterLimit)
            .withArguments(sdbus::ObjectPath(root_));
    } catch (const sdbus::Error&) {
        // bluetoothd drops an application whose owner leaves the bus anyway.
    }
}

}  // namespace ambla::ble::bluez

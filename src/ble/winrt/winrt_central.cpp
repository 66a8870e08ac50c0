// The Windows Runtime central. The link manager's worker opens it and makes every device call;
// the scan runs on the search's own thread. Runtime callbacks (advertisements, values, status
// changes, completions) only queue their argument or wake a waiting thread of ours.
#include "ble/winrt/winrt_central.hpp"

#include <roapi.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ble/backends.hpp"
#include "ble/winrt/runtime.hpp"

namespace ambla::ble::winrt {

namespace {

using Clock = std::chrono::steady_clock;
using WatcherReceivedArgs = IBluetoothLEAdvertisementReceivedEventArgs;
using WatcherStoppedArgs = IBluetoothLEAdvertisementWatcherStoppedEventArgs;

const char* bluetoothErrorText(BluetoothError error) {
    switch (error) {
        case BluetoothError::Success:
            return "le système a arrêté la recherche";
        case BluetoothError::RadioNotAvailable:
            return "radio Bluetooth indisponible (éteinte ou absente)";
        case BluetoothError::ResourceInUse:
            return "adaptateur Bluetooth occupé";
        case BluetoothError::DeviceNotConnected:
            return "appareil non connecté";
        case BluetoothError::DisabledByPolicy:
            return "Bluetooth désactivé par une stratégie";
        case BluetoothError::NotSupported:
            return "non pris en charge par l'adaptateur Bluetooth";
        case BluetoothError::DisabledByUser:
            return "Bluetooth désactivé par l'utilisateur";
        case BluetoothError::ConsentRequired:
            return "autorisation Bluetooth nécessaire";
        case BluetoothError::TransportNotSupported:
            return "transport non pris en charge";
        default:
            return "erreur Bluetooth du système";
    }
}

const char* gattStatusText(GattCommunicationStatus status) {
    switch (status) {
        case GattCommunicationStatus::Unreachable:
            return "appareil injoignable";
        case GattCommunicationStatus::ProtocolError:
            return "erreur de protocole GATT";
        case GattCommunicationStatus::AccessDenied:
            return "accès refusé";
        default:
            return "échec GATT";
    }
}

Error operationError(const AsyncOutcome& outcome, std::chrono::milliseconds limit) {
    if (outcome.kind == AsyncOutcome::timedOut) {
        return Error{"délai dépassé (" + std::to_string((limit.count() + 999) / 1000) + " s)"};
    }
    return Error{hresultText(outcome.error)};
}

std::uint64_t addressValue(const DeviceAddress& address) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : address.bytes) value = value << 8 | byte;
    return value;
}

DeviceAddress deviceAddress(std::uint64_t value, bool random) {
    DeviceAddress address;
    for (int i = 5; i >= 0; --i) {
        address.bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    address.random = random;
    return address;
}

Error describedFailure(const std::string& what, HRESULT hr) {
    return Error{what + " : " + hresultText(hr)};
}

// ---- Scan ---------------------------------------------------------------------------------------

// What the watcher's callbacks hand to the scanning thread.
class ScanFeed {
public:
    void push(WatcherReceivedArgs* args) {
        {
            std::lock_guard guard(lock_);
            // A burst the scanning thread cannot follow loses its oldest reports, never memory.
            if (queue_.size() >= 256) queue_.pop_front();
            queue_.push_back(Ref<WatcherReceivedArgs>::share(args));
        }
        changed_.notify_all();
    }
    void markStopped(BluetoothError error) {
        {
            std::lock_guard guard(lock_);
            stopped_ = error;
        }
        changed_.notify_all();
    }
    void wake() { changed_.notify_all(); }

    // Waits for reports, the watcher's stop, or the caller's stop request.
    std::deque<Ref<WatcherReceivedArgs>> wait(const std::stop_token& stop, std::optional<BluetoothError>& stopped) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !queue_.empty() || stopped_ || stop.stop_requested(); });
        stopped = stopped_;
        return std::exchange(queue_, {});
    }
    bool waitStopped(Clock::time_point deadline) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, deadline, [&] { return stopped_.has_value(); });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Ref<WatcherReceivedArgs>> queue_;
    std::optional<BluetoothError> stopped_;
};

// Names often come only in scan responses, services only in advertisements: what one address
// told is merged into every later report of it.
struct Heard {
    std::string name;
    std::vector<std::string> uuids;
};

Advertisement describe(WatcherReceivedArgs* args, std::map<std::uint64_t, Heard>& heard) {
    Advertisement out;
    UINT64 address = 0;
    args->get_BluetoothAddress(&address);
    INT16 rssi = 0;
    args->get_RawSignalStrengthInDBm(&rssi);
    out.rssi = rssi;

    bool random = false;
    // Windows 10 2004 and later tell the address type; before, the address is taken as public.
    if (auto args2 = Ref<WatcherReceivedArgs>::share(args).as<IBluetoothLEAdvertisementReceivedEventArgs2>()) {
        BluetoothAddressType type = BluetoothAddressType::Public;
        if (SUCCEEDED(args2->get_BluetoothAddressType(&type))) random = type == BluetoothAddressType::Random;
    }
    out.address = deviceAddress(address, random);

    Heard& known = heard[address];
    Ref<IBluetoothLEAdvertisement> advertisement;
    if (SUCCEEDED(args->get_Advertisement(advertisement.put())) && advertisement) {
        HString name;
        if (SUCCEEDED(advertisement->get_LocalName(name.put()))) {
            std::string text = name.utf8();
            if (!text.empty()) known.name = std::move(text);
        }
        Ref<IVector<GUID>> uuids;
        UINT32 count = 0;
        if (SUCCEEDED(advertisement->get_ServiceUuids(uuids.put())) && uuids && SUCCEEDED(uuids->get_Size(&count))) {
            for (UINT32 i = 0; i < count; ++i) {
                GUID uuid{};
                if (FAILED(uuids->GetAt(i, &uuid))) continue;
                std::string text = uuidText(uuid);
                bool present = false;
                for (const auto& u : known.uuids) present = present || u == text;
                if (!present) known.uuids.push_back(std::move(text));
            }
        }
    }
    out.localName = known.name;
    out.serviceUuids = known.uuids;
    return out;
}

// ---- Device -------------------------------------------------------------------------------------

// Connection status changes wake the thread that waits for the link.
struct LinkSignal {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t changes = 0;

    void raise() {
        {
            std::lock_guard guard(lock);
            ++changes;
        }
        changed.notify_all();
    }
};

// Values go from the runtime's threads to one thread of ours, which calls the link manager's
// handlers in arrival order.
class ValueDelivery {
public:
    ~ValueDelivery() { stop(); }

    void push(const std::shared_ptr<ValueHandler>& handler, IGattValueChangedEventArgs* args) {
        {
            std::lock_guard guard(lock_);
            if (closed_) return;
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            queue_.push_back({handler, Ref<IGattValueChangedEventArgs>::share(args)});
        }
        changed_.notify_all();
    }

    // No handler runs once this returns.
    void stop() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    struct Item {
        std::shared_ptr<ValueHandler> handler;
        Ref<IGattValueChangedEventArgs> args;
    };

    void run() {
        MultithreadedApartment apartment;
        for (;;) {
            Item item;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return closed_ || !queue_.empty(); });
                if (closed_) return;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            Ref<IBuffer> buffer;
            UINT32 length = 0;
            BYTE* bytes = nullptr;
            if (FAILED(item.args->get_CharacteristicValue(buffer.put())) || !buffer) continue;
            if (FAILED(buffer->get_Length(&length))) continue;
            auto access = buffer.as<IBufferByteAccess>();
            if (length > 0 && (!access || FAILED(access->Buffer(&bytes)) || !bytes)) continue;
            try {
                (*item.handler)(std::span<const std::uint8_t>(bytes, length));
            } catch (...) {}
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool closed_ = false;
    std::thread thread_;
};

class WinrtDevice final : public Device {
public:
    WinrtDevice(Ref<IBluetoothLEDevice> device, Ref<ICryptographicBufferStatics> crypto, const Timing& timing)
        : device_(std::move(device)), crypto_(std::move(crypto)), timing_(timing) {}

    ~WinrtDevice() override { disconnect(); }

    // Brings the link up: an uncached read of the services is what makes Windows connect.
    Status open(Clock::time_point deadline) {
        auto signal = link_;
        auto handler = makeHandler<IBluetoothLEDevice*, IInspectable*>(
            [signal](IBluetoothLEDevice*, IInspectable*) { signal->raise(); });
        HRESULT hr = device_->add_ConnectionStatusChanged(handler.get(), &statusToken_);
        if (FAILED(hr)) return describedFailure("suivi de la connexion", hr);
        watchingStatus_ = true;

        auto device3 = device_.as<IBluetoothLEDevice3>(&hr);
        if (!device3) return describedFailure("GATT indisponible sur ce système", hr);
        for (;;) {
            Ref<IAsyncOperation<IGattDeviceServicesResult*>> operation;
            hr = device3->GetGattServicesWithCacheModeAsync(BluetoothCacheMode::Uncached, operation.put());
            if (FAILED(hr)) return describedFailure("découverte des services", hr);
            Ref<IGattDeviceServicesResult> result;
            AsyncOutcome outcome = awaitOperation(operation.get(), deadline, result.put());
            if (outcome.kind == AsyncOutcome::timedOut) return failure("timeout on Connect");
            if (outcome.kind == AsyncOutcome::failed) return failure(hresultText(outcome.error));
            GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
            if (!result || FAILED(result->get_Status(&status))) return failure("découverte des services sans réponse");
            if (status != GattCommunicationStatus::Unreachable) {
                // The link is up; this first reading serves the first discovery.
                firstServices_ = std::move(result);
                break;
            }
            // Out of reach for now: Windows answers at once, so wait a little before asking again.
            if (Clock::now() + timing_.unreachablePause >= deadline) return failure("timeout on Connect");
            std::this_thread::sleep_for(timing_.unreachablePause);
        }
        keepConnection();

        // The status can lag behind the first GATT answer.
        for (;;) {
            BluetoothConnectionStatus status = BluetoothConnectionStatus::Disconnected;
            hr = device_->get_ConnectionStatus(&status);
            if (FAILED(hr)) return describedFailure("état de la connexion", hr);
            if (status == BluetoothConnectionStatus::Connected) return ok();
            std::unique_lock guard(link_->lock);
            const std::uint64_t seen = link_->changes;
            auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
            link_->changed.wait_until(guard, wake, [&] { return link_->changes != seen; });
            if (Clock::now() >= deadline) return failure("timeout on Connect");
        }
    }

    Expected<std::vector<GattService>> discoverServices() override {
        if (released_) return Error{"appareil libéré"};
        Ref<IGattDeviceServicesResult> result = std::exchange(firstServices_, nullptr);
        if (!result) {
            HRESULT hr;
            auto device3 = device_.as<IBluetoothLEDevice3>(&hr);
            if (!device3) return Error{hresultText(hr)};
            Ref<IAsyncOperation<IGattDeviceServicesResult*>> operation;
            hr = device3->GetGattServicesWithCacheModeAsync(BluetoothCacheMode::Uncached, operation.put());
            if (FAILED(hr)) return Error{hresultText(hr)};
            AsyncOutcome outcome = awaitOperation(operation.get(), Clock::now() + timing_.operationLimit, result.put());
            if (outcome.kind != AsyncOutcome::completed) return operationError(outcome, timing_.operationLimit);
        }
        GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
        if (!result || FAILED(result->get_Status(&status))) return Error{"aucune réponse"};
        if (status != GattCommunicationStatus::Success) return Error{gattStatusText(status)};
        Ref<IVectorView<IGattDeviceService*>> list;
        UINT32 count = 0;
        HRESULT hr = result->get_Services(list.put());
        if (SUCCEEDED(hr) && list) hr = list->get_Size(&count);
        if (FAILED(hr)) return Error{hresultText(hr)};
        std::vector<GattService> services;
        for (UINT32 i = 0; i < count; ++i) {
            Ref<IGattDeviceService> service;
            GUID uuid{};
            if (FAILED(list->GetAt(i, service.put())) || !service || FAILED(service->get_Uuid(&uuid))) continue;
            const std::uint64_t id = ++lastId_;
            services.push_back(GattService{uuidText(uuid), id});
            services_[id] = std::move(service);
        }
        return services;
    }

    Expected<std::vector<GattCharacteristic>> discoverCharacteristics(const GattService& wanted) override {
        auto found = services_.find(wanted.id);
        if (released_ || found == services_.end()) return Error{"service inconnu de cet appareil"};
        HRESULT hr;
        auto service3 = found->second.as<IGattDeviceService3>(&hr);
        if (!service3) return Error{hresultText(hr)};
        Ref<IAsyncOperation<IGattCharacteristicsResult*>> operation;
        hr = service3->GetCharacteristicsWithCacheModeAsync(BluetoothCacheMode::Uncached, operation.put());
        if (FAILED(hr)) return Error{hresultText(hr)};
        Ref<IGattCharacteristicsResult> result;
        AsyncOutcome outcome = awaitOperation(operation.get(), Clock::now() + timing_.operationLimit, result.put());
        if (outcome.kind != AsyncOutcome::completed) return operationError(outcome, timing_.operationLimit);
        GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
        if (!result || FAILED(result->get_Status(&status))) return Error{"aucune réponse"};
        if (status != GattCommunicationStatus::Success) return Error{gattStatusText(status)};
        Ref<IVectorView<IGattCharacteristic*>> list;
        UINT32 count = 0;
        hr = result->get_Characteristics(list.put());
        if (SUCCEEDED(hr) && list) hr = list->get_Size(&count);
        if (FAILED(hr)) return Error{hresultText(hr)};
        std::vector<GattCharacteristic> characteristics;
        for (UINT32 i = 0; i < count; ++i) {
            Ref<IGattCharacteristic> characteristic;
            GUID uuid{};
            UINT32 properties = 0;
            if (FAILED(list->GetAt(i, characteristic.put())) || !characteristic ||
                FAILED(characteristic->get_Uuid(&uuid)) ||
                FAILED(characteristic->get_CharacteristicProperties(&properties))) {
                continue;
            }
            const std::uint64_t id = ++lastId_;
            characteristics.push_back(GattCharacteristic{uuidText(uuid), properties, id});
            characteristics_[id] = std::move(characteristic);
        }
        return characteristics;
    }

    Status subscribe(const GattCharacteristic& wanted, ValueHandler onValue) override {
        auto found = characteristics_.find(wanted.id);
        if (released_ || found == characteristics_.end()) return failure("caractéristique inconnue de cet appareil");
        const auto& characteristic = found->second;
        UINT32 properties = 0;
        characteristic->get_CharacteristicProperties(&properties);
        GattClientCharacteristicConfigurationDescriptorValue mode;
        if (properties & kPropNotify)
            mode = GattClientCharacteristicConfigurationDescriptorValue::Notify;
        else if (properties & kPropIndicate)
            mode = GattClientCharacteristicConfigurationDescriptorValue::Indicate;
        else
            return failure("la caractéristique ne notifie pas");

        // The handler first, then the descriptor: a value sent right after the write is not lost.
        auto handler = std::make_shared<ValueHandler>(std::move(onValue));
        auto delivery = delivery_;
        auto changed = makeHandler<IGattCharacteristic*, IGattValueChangedEventArgs*>(
            [delivery, handler](IGattCharacteristic*, IGattValueChangedEventArgs* args) {
                if (args) delivery->push(handler, args);
            });
        EventToken token;
        HRESULT hr = characteristic->add_ValueChanged(changed.get(), &token);
        if (FAILED(hr)) return failure(hresultText(hr));

        Status written = writeDescriptor(characteristic.get(), mode, timing_.operationLimit);
        if (written.failed()) {
            characteristic->remove_ValueChanged(token);
            return written;
        }
        subscriptions_.push_back({characteristic, token});
        return ok();
    }

    Status write(const GattCharacteristic& wanted, std::span<const std::uint8_t> data, bool withResponse) override {
        auto found = characteristics_.find(wanted.id);
        if (released_ || found == characteristics_.end()) return failure("le tapis n'est pas connecté");
        Ref<IBuffer> buffer;
        HRESULT hr = crypto_->CreateFromByteArray(static_cast<UINT32>(data.size()), const_cast<BYTE*>(data.data()),
                                                  buffer.put());
        if (FAILED(hr)) return describedFailure("écriture", hr);
        Ref<IAsyncOperation<GattCommunicationStatus>> operation;
        hr = found->second->WriteValueWithOptionAsync(
            buffer.get(), withResponse ? GattWriteOption::WriteWithResponse : GattWriteOption::WriteWithoutResponse,
            operation.put());
        if (FAILED(hr)) return describedFailure("écriture", hr);
        GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
        AsyncOutcome outcome = awaitOperation(operation.get(), Clock::now() + timing_.operationLimit, &status);
        if (outcome.kind != AsyncOutcome::completed) {
            return failure("écriture : " + operationError(outcome, timing_.operationLimit).message);
        }
        if (status != GattCommunicationStatus::Success)
            return failure(std::string("écriture : ") + gattStatusText(status));
        return ok();
    }

    Expected<bool> isConnected() override {
        if (released_) return false;
        BluetoothConnectionStatus status = BluetoothConnectionStatus::Disconnected;
        HRESULT hr = device_->get_ConnectionStatus(&status);
        if (FAILED(hr)) return Error{hresultText(hr)};
        return status == BluetoothConnectionStatus::Connected;
    }

    // Windows drops the link itself once no application holds the device any more; all we can
    // do is let go of everything: handlers, descriptors, session, services, the device.
    void disconnect() override {
        if (released_) return;
        released_ = true;
        BluetoothConnectionStatus status = BluetoothConnectionStatus::Disconnected;
        const bool connected = device_ && SUCCEEDED(device_->get_ConnectionStatus(&status)) &&
                               status == BluetoothConnectionStatus::Connected;
        for (auto& subscription : subscriptions_) {
            subscription.characteristic->remove_ValueChanged(subscription.token);
            // Without this a later subscription on the same link delivers every value twice. On
            // the way out a refusal changes nothing: the link is released next.
            if (connected) {
                static_cast<void>(writeDescriptor(subscription.characteristic.get(),
                                                  GattClientCharacteristicConfigurationDescriptorValue::None,
                                                  timing_.unsubscribeLimit));
            }
        }
        subscriptions_.clear();
        delivery_->stop();
        if (session_) {
            session_->put_MaintainConnection(0);
            if (auto closable = session_.as<IClosable>()) closable->Close();
            session_.reset();
        }
        characteristics_.clear();
        for (auto& [id, service] : services_) {
            if (auto closable = service.as<IClosable>()) closable->Close();
        }
        services_.clear();
        firstServices_.reset();
        if (device_) {
            if (watchingStatus_) device_->remove_ConnectionStatusChanged(statusToken_);
            if (auto closable = device_.as<IClosable>()) closable->Close();
            device_.reset();
        }
    }

private:
    struct Subscription {
        Ref<IGattCharacteristic> characteristic;
        EventToken token;
    };

    // Windows may drop an idle link unless told to keep it.
    void keepConnection() {
        if (!firstServices_) return;
        Ref<IVectorView<IGattDeviceService*>> list;
        UINT32 count = 0;
        if (FAILED(firstServices_->get_Services(list.put())) || !list || FAILED(list->get_Size(&count)) || count == 0) {
            return;
        }
        Ref<IGattDeviceService> service;
        if (FAILED(list->GetAt(0, service.put())) || !service) return;
        auto service3 = service.as<IGattDeviceService3>();
        if (!service3 || FAILED(service3->get_Session(session_.put())) || !session_) return;
        session_->put_MaintainConnection(1);
    }

    Status writeDescriptor(IGattCharacteristic* characteristic,
                           GattClientCharacteristicConfigurationDescriptorValue value,
                           std::chrono::milliseconds limit) {
        Ref<IAsyncOperation<GattCommunicationStatus>> operation;
        HRESULT hr = characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(value, operation.put());
        if (FAILED(hr)) return failure(hresultText(hr));
        GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
        AsyncOutcome outcome = awaitOperation(operation.get(), Clock::now() + limit, &status);
        if (outcome.kind != AsyncOutcome::completed) return operationError(outcome, limit);
        if (status != GattCommunicationStatus::Success) return failure(gattStatusText(status));
        return ok();
    }

    Ref<IBluetoothLEDevice> device_;
    Ref<ICryptographicBufferStatics> crypto_;
    const Timing timing_;
    std::shared_ptr<LinkSignal> link_ = std::make_shared<LinkSignal>();
    std::shared_ptr<ValueDelivery> delivery_ = std::make_shared<ValueDelivery>();
    EventToken statusToken_;
    bool watchingStatus_ = false;
    Ref<IGattDeviceServicesResult> firstServices_;
    Ref<IGattSession> session_;
    std::map<std::uint64_t, Ref<IGattDeviceService>> services_;
    std::map<std::uint64_t, Ref<IGattCharacteristic>> characteristics_;
    std::vector<Subscription> subscriptions_;
    std::uint64_t lastId_ = 0;
    bool released_ = false;
};

// ---- Central ------------------------------------------------------------------------------------

class WinrtCentral final : public Central {
public:
    WinrtCentral(ActivationFactory activation, Timing timing) : activation_(std::move(activation)), timing_(timing) {}

    Status start() override {
        // The worker stays in the multithreaded apartment for the rest of its life.
        HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
        if (hr == S_FALSE) return remember(failure("Windows Runtime déjà initialisé sur ce fil"));
        if (hr != S_OK) return remember(describedFailure("initialisation de Windows Runtime", hr));

        if (Status found = factory(IBluetoothLEAdvertisementWatcher::runtimeClass, watcherFactory_); found.failed()) {
            return remember(found);
        }
        if (Status found = factory(IBluetoothLEDeviceStatics::runtimeClass, deviceStatics_); found.failed()) {
            return remember(found);
        }
        if (Status found = factory(ICryptographicBufferStatics::runtimeClass, crypto_); found.failed()) {
            return remember(found);
        }
        // Before Windows 10 1709 devices are looked up without their address type.
        deviceStatics2_ = deviceStatics_.as<IBluetoothLEDeviceStatics2>();
        started_ = true;
        return ok();
    }

    Status scan(const ScanHandler& onResult, std::stop_token stop) override {
        if (!started_) return startError_;
        if (stop.stop_requested()) return ok();
        MultithreadedApartment apartment;
        if (FAILED(apartment.result()))
            return describedFailure("initialisation de Windows Runtime", apartment.result());

        Ref<IInspectable> instance;
        HRESULT hr = watcherFactory_->ActivateInstance(instance.put());
        if (FAILED(hr)) return describedFailure("création de l'observateur d'annonces", hr);
        auto watcher = instance.as<IBluetoothLEAdvertisementWatcher>(&hr);
        if (!watcher) return describedFailure("création de l'observateur d'annonces", hr);
        // Active scanning asks for scan responses, where treadmills put their names.
        hr = watcher->put_ScanningMode(BluetoothLEScanningMode::Active);
        if (FAILED(hr)) return describedFailure("recherche active", hr);

        auto feed = std::make_shared<ScanFeed>();
        auto received = makeHandler<IBluetoothLEAdvertisementWatcher*, WatcherReceivedArgs*>(
            [feed](IBluetoothLEAdvertisementWatcher*, WatcherReceivedArgs* args) {
                if (args) feed->push(args);
            });
        auto stopped = makeHandler<IBluetoothLEAdvertisementWatcher*, WatcherStoppedArgs*>(
            [feed](IBluetoothLEAdvertisementWatcher*, WatcherStoppedArgs* args) {
                BluetoothError error = BluetoothError::Success;
                if (args) args->get_Error(&error);
                feed->markStopped(error);
            });
        EventToken receivedToken, stoppedToken;
        hr = watcher->add_Received(received.get(), &receivedToken);
        if (FAILED(hr)) return describedFailure("abonnement aux annonces", hr);
        hr = watcher->add_Stopped(stopped.get(), &stoppedToken);
        if (FAILED(hr)) {
            watcher->remove_Received(receivedToken);
            return describedFailure("abonnement aux annonces", hr);
        }

        Status result = ok();
        // With the radio off, Start itself fails rather than raising Stopped.
        hr = watcher->Start();
        if (FAILED(hr)) {
            result = describedFailure("démarrage de la recherche", hr);
        } else {
            std::stop_callback wake(stop, [feed] { feed->wake(); });
            std::map<std::uint64_t, Heard> heard;
            for (;;) {
                std::optional<BluetoothError> ended;
                auto reports = feed->wait(stop, ended);
                for (auto& report : reports) onResult(describe(report.get(), heard));
                if (stop.stop_requested()) {
                    watcher->Stop();
                    feed->waitStopped(Clock::now() + timing_.watcherStopWait);
                    break;
                }
                if (ended) {
                    result = failure(bluetoothErrorText(*ended));
                    break;
                }
            }
        }
        watcher->remove_Received(receivedToken);
        watcher->remove_Stopped(stoppedToken);
        return result;
    }

    Expected<std::unique_ptr<Device>> connect(const DeviceAddress& address) override {
        if (!started_) return startError_.error();
        const auto deadline = Clock::now() + timing_.connectLimit;
        Ref<IAsyncOperation<IBluetoothLEDevice*>> operation;
        HRESULT hr;
        if (deviceStatics2_) {
            hr = deviceStatics2_->FromBluetoothAddressWithBluetoothAddressTypeAsync(
                addressValue(address), address.random ? BluetoothAddressType::Random : BluetoothAddressType::Public,
                operation.put());
        } else {
            hr = deviceStatics_->FromBluetoothAddressAsync(addressValue(address), operation.put());
        }
        if (FAILED(hr)) return describedFailure("recherche de l'appareil", hr);
        Ref<IBluetoothLEDevice> found;
        AsyncOutcome outcome = awaitOperation(operation.get(), deadline, found.put());
        if (outcome.kind == AsyncOutcome::timedOut) return Error{"timeout on Connect"};
        if (outcome.kind == AsyncOutcome::failed) return describedFailure("recherche de l'appareil", outcome.error);
        // Windows answers with no device, not an error, for an address it has not seen.
        if (!found) return Error{"appareil inconnu de Windows : " + address.text()};

        auto device = std::make_unique<WinrtDevice>(std::move(found), crypto_, timing_);
        if (Status opened = device->open(deadline); opened.failed()) return opened.error();
        return std::unique_ptr<Device>(std::move(device));
    }

private:
    template <class I>
    Status factory(const wchar_t* runtimeClass, Ref<I>& out) {
        HRESULT hr = activation_ ? activation_(runtimeClass, iidOf<I>, out.putVoid()) : E_POINTER;
        if (SUCCEEDED(hr) && out) return ok();
        out.reset();
        return describedFailure(utf8(runtimeClass, wcslen(runtimeClass)) + " indisponible",
                                FAILED(hr) ? hr : E_NOINTERFACE);
    }

    Status remember(Status error) {
        startError_ = std::move(error);
        return startError_;
    }

    ActivationFactory activation_;
    const Timing timing_;
    bool started_ = false;
    Status startError_ = failure("Bluetooth n'a pas été démarré");
    Ref<IActivationFactory> watcherFactory_;
    Ref<IBluetoothLEDeviceStatics> deviceStatics_;
    Ref<IBluetoothLEDeviceStatics2> deviceStatics2_;
    Ref<ICryptographicBufferStatics> crypto_;
};

}  // namespace

ActivationFactory systemActivation() {
    return [](const wchar_t* runtimeClass, REFIID iid, void** factory) -> HRESULT {
        HSTRING name = nullptr;
        HSTRING_HEADER header;
        HRESULT hr =
            WindowsCreateStringReference(runtimeClass, static_cast<UINT32>(wcslen(runtimeClass)), &header, &name);
        if (FAILED(hr)) return hr;
        return RoGetActivationFactory(name, iid, factory);
    };
}

std::unique_ptr<Central> makeCentral(ActivationFactory activation, Timing timing) {
    return std::make_unique<WinrtCentral>(std::move(activation), timing);
}

}  // namespace ambla::ble::winrt

namespace ambla::ble {

std::unique_ptr<Central> makeNativeCentral(const std::string&) {
    return winrt::makeCentral(winrt::systemActivation());
}

}  // namespace ambla::ble

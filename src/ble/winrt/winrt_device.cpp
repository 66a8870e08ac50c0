/*
 * Connects to one Bluetooth LE device, finds its GATT services and characteristics, writes to it
 * and passes on its value changes. openDevice builds the object and hands it out only once open()
 * has succeeded; discovery then gives out numeric ids, by which later calls find the runtime
 * objects again. GATT requests block the calling thread up to a time limit. Runtime events go
 * another way: status changes bump a counter that open() waits on, and values pass through a queue
 * to a separate thread that calls the subscriber. disconnect() releases everything in a fixed
 * order, after which requests are refused.
 */
#include "ble/winrt/winrt_device.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ble/winrt/winrt_text.hpp"

namespace ambla::ble::winrt {

namespace {

using Clock = std::chrono::steady_clock;

// Connection status changes wake the thread that waits for the link.
struct LinkSignal {
    std::mutex lock;
    std::condition_variable changed;
    // A counter rather than a flag, so nobody has to reset it: a waiter notes the number, say 2,
    // and wakes when it differs, even if two changes have made it 4.
    std::uint64_t changes = 0;

    void raise() {
        {
            std::lock_guard guard(lock);
            ++changes;
        }
        // Notified after the lock is released, so the woken thread does not block on it at once.
        changed.notify_all();
    }
};

// Values go from the runtime's threads to one thread of ours, which calls the link manager's
// handlers in arrival order.
class ValueDelivery {
public:
    // A std::thread destroyed while still joinable ends the process, so the thread is stopped
    // first.
    ~ValueDelivery() { stop(); }

    // Called on the runtime's threads. It only queues, so a slow handler does not hold up the
    // runtime.
    void push(const std::shared_ptr<ValueHandler>& handler, IGattValueChangedEventArgs* args) {
        {
            std::lock_guard guard(lock_);
            // A late event can still arrive after stop(); its value is dropped here and no new
            // thread is started.
            if (closed_) return;
            // The thread starts with the first value, so a device that sends none costs no thread.
            // It is assigned under the lock and only while not closed, which lets stop() read
            // thread_ without the lock once closed_ is set.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            // The args are only borrowed from the event call, so one more reference keeps them
            // alive until run() has read them.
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
        // A handler may itself cause the stop, and a thread cannot join itself, so that case skips
        // the join. From another thread, this waits for the handler in progress to end.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    // Holds its own references, so a queued value stays usable after its subscription has been
    // removed.
    struct Item {
        std::shared_ptr<ValueHandler> handler;
        Ref<IGattValueChangedEventArgs> args;
    };

    void run() {
        // Declared first, so it is destroyed last: the runtime objects used in a turn are released
        // before the thread leaves the apartment.
        MultithreadedApartment apartment;
        for (;;) {
            Item item;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return closed_ || !queue_.empty(); });
                // Closing wins over a filled queue: values still waiting are discarded, not
                // delivered.
                if (closed_) return;
                // Taken out under the lock but handled outside it, so push() can go on queuing
                // while the handler runs.
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            Ref<IBuffer> buffer;
            UINT32 length = 0;
            BYTE* bytes = nullptr;
            // A value that cannot be read is skipped and the loop goes on with the next one.
            if (FAILED(item.args->get_CharacteristicValue(buffer.put())) || !buffer) continue;
            if (FAILED(buffer->get_Length(&length))) continue;
            auto access = buffer.as<IBufferByteAccess>();
            // An empty value is legitimate and needs no byte pointer: with length 0 the handler
            // gets an empty span. With length 3, a missing pointer drops the value.
            if (length > 0 && (!access || FAILED(access->Buffer(&bytes)) || !bytes)) continue;
            // The span points into the buffer, which is released at the end of this turn, so a
            // handler that needs the bytes later must copy them. An exception leaving this thread
            // would end the process, hence the catch.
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

// Has no lock of its own: the maps, the subscriptions and released_ rely on device calls coming
// from one thread. Only link_ and delivery_ are shared with runtime threads.
class WinrtDevice final : public Device {
public:
    WinrtDevice(Ref<IBluetoothLEDevice> device, Ref<ICryptographicBufferStatics> crypto, const Timing& timing)
        : device_(std::move(device)), crypto_(std::move(crypto)), timing_(timing) {}

    ~WinrtDevice() override { disconnect(); }

    // Brings the link up: an uncached read of the services is what makes Windows connect.
    Status open(Clock::time_point deadline) {
        // The event handler captures the shared signal and not this, so a status event that comes
        // late finds a live object even when the device is gone.
        auto signal = link_;
        auto handler = makeHandler<IBluetoothLEDevice*, IInspectable*>(
            [signal](IBluetoothLEDevice*, IInspectable*) { signal->raise(); });
        // Registered before the link is requested, so changes during the connection are counted.
        // On any failure below, openDevice destroys the object and disconnect() undoes what was
        // done so far.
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
            // Every attempt shares the one deadline, so retries do not lengthen the total time
            // allowed for connecting.
            AsyncOutcome outcome = awaitOperation(operation.get(), deadline, result.put());
            if (outcome.kind == AsyncOutcome::timedOut) return failure("timeout on Connect");
            if (outcome.kind == AsyncOutcome::failed) return failure(hresultText(outcome.error));
            GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
            if (!result || FAILED(result->get_Status(&status))) return failure("découverte des services sans réponse");
            // Any answer other than Unreachable proves the link, even a GATT error. Such an error
            // is kept with the result and reported by discoverServices().
            if (status != GattCommunicationStatus::Unreachable) {
                // The link is up; this first reading serves the first discovery.
                firstServices_ = std::move(result);
                break;
            }
            // Out of reach for now: Windows answers at once, so wait a little before asking again.
            if (Clock::now() + timing_.unreachablePause >= deadline) return failure("timeout on Connect");
            // Reached only if time remains after the pause. With a 250 ms pause and 200 ms left,
            // the check above gives up at once rather than sleep past the deadline.
            std::this_thread::sleep_for(timing_.unreachablePause);
        }
        // Must come before the first discovery, which takes firstServices_ away.
        keepConnection();

        // The status can lag behind the first GATT answer.
        for (;;) {
            BluetoothConnectionStatus status = BluetoothConnectionStatus::Disconnected;
            hr = device_->get_ConnectionStatus(&status);
            if (FAILED(hr)) return describedFailure("état de la connexion", hr);
            if (status == BluetoothConnectionStatus::Connected) return ok();
            std::unique_lock guard(link_->lock);
            const std::uint64_t seen = link_->changes;
            // A change that falls between reading the status and taking the lock is already in
            // seen and would not wake this wait. The 100 ms cap makes the loop read the status
            // again anyway; with 40 ms left, it waits only those 40.
            auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
            link_->changed.wait_until(guard, wake, [&] { return link_->changes != seen; });
            if (Clock::now() >= deadline) return failure("timeout on Connect");
        }
    }

    Expected<std::vector<GattService>> discoverServices() override {
        if (released_) return Error{"appareil libéré"};
        // The reading made by open() is used once. It is taken out here, so a second discovery
        // asks the device again.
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
        // A missing list leaves count at 0 and gives an empty result, not an error.
        if (SUCCEEDED(hr) && list) hr = list->get_Size(&count);
        if (FAILED(hr)) return Error{hresultText(hr)};
        std::vector<GattService> services;
        for (UINT32 i = 0; i < count; ++i) {
            Ref<IGattDeviceService> service;
            GUID uuid{};
            // One unreadable service is left out without failing the discovery, and it uses up no
            // id.
            if (FAILED(list->GetAt(i, service.put())) || !service || FAILED(service->get_Uuid(&uuid))) continue;
            // Services and characteristics draw from the same counter, which starts at 1 and is
            // not reset, so no id stands for two objects. After 3 services, the first
            // characteristic gets 4. A repeated discovery gives new ids, and the earlier ones stay
            // valid until disconnect().
            const std::uint64_t id = ++lastId_;
            services.push_back(GattService{uuidText(uuid), id});
            services_[id] = std::move(service);
        }
        return services;
    }

    Expected<std::vector<GattCharacteristic>> discoverCharacteristics(const GattService& wanted) override {
        // The lookup takes only the id; the UUID in the argument plays no part. An id from another
        // device object is not checked as such, so callers must pass what this object returned.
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
        // Stays 0 if the read below fails, and the characteristic is then refused as one that does
        // not notify.
        UINT32 properties = 0;
        characteristic->get_CharacteristicProperties(&properties);
        GattClientCharacteristicConfigurationDescriptorValue mode;
        // Notify is preferred when the characteristic offers both modes.
        if (properties & kPropNotify)
            mode = GattClientCharacteristicConfigurationDescriptorValue::Notify;
        else if (properties & kPropIndicate)
            mode = GattClientCharacteristicConfigurationDescriptorValue::Indicate;
        else
            return failure("la caractéristique ne notifie pas");

        // The handler first, then the descriptor: a value sent right after the write is not lost.
        auto handler = std::make_shared<ValueHandler>(std::move(onValue));
        // Captured as a shared pointer, so an event arriving during teardown still reaches a live
        // queue, which ignores it once closed.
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
            // Undone so that subscriptions_ lists only those whose descriptor was written;
            // disconnect() relies on that list.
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
        // Two levels of failure: the operation itself may fail or run out of time, or it may
        // complete and carry a GATT status other than Success. status is filled in only on
        // completion.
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
        // Set first, so a second call, such as the one from the destructor after an explicit
        // disconnect, does nothing.
        released_ = true;
        BluetoothConnectionStatus status = BluetoothConnectionStatus::Disconnected;
        // Read once before the teardown. Without a link, each descriptor write could use up its
        // whole limit: three subscriptions at the default 1 s could add 3 s.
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
        // After the event handlers are removed and before the runtime objects are closed. It waits
        // for a running value handler, so the subscriber is not called once disconnect() has
        // returned to another thread.
        delivery_->stop();
        if (session_) {
            // Withdraws the request made by keepConnection(), which would otherwise tell Windows
            // to hold the link.
            session_->put_MaintainConnection(0);
            if (auto closable = session_.as<IClosable>()) closable->Close();
            session_.reset();
        }
        characteristics_.clear();
        for (auto& [id, service] : services_) {
            // Closed explicitly, since a reference held elsewhere would otherwise keep the
            // service, and with it the link, open.
            if (auto closable = service.as<IClosable>()) closable->Close();
        }
        services_.clear();
        firstServices_.reset();
        if (device_) {
            // Only if open() got as far as registering, because statusToken_ means nothing before
            // that. It needs the device, so it comes before Close().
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
        // Best effort: each early return leaves session_ empty and open() carries on without it.
        // Any service leads to the session, so the first one is enough; a device that lists none
        // gets no session.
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

    // Serves both to switch values on in subscribe() and to switch them off in disconnect(), hence
    // the limit chosen by the caller. It blocks until the device has answered or the limit has
    // passed.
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

}  // namespace

Expected<std::unique_ptr<Device>> openDevice(Ref<IBluetoothLEDevice> device, Ref<ICryptographicBufferStatics> crypto,
                                             const Timing& timing, Clock::time_point deadline) {
    auto opened = std::make_unique<WinrtDevice>(std::move(device), std::move(crypto), timing);
    // On failure the error is returned and opened is destroyed here, which releases the device
    // through disconnect().
    if (Status up = opened->open(deadline); up.failed()) return up.error();
    return std::unique_ptr<Device>(std::move(opened));
}

}  // namespace ambla::ble::winrt

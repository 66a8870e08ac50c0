// Fake Windows Runtime objects implementing the same interfaces as the real Bluetooth classes,
// so that the WinRT central's logic runs under Wine, where those classes do not exist. Each fake
// records what the central did to it and lets a test play the system's part.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ble/winrt/runtime.hpp"

namespace ambla::ble::winrt::fakes {

// Overrides a method with one that fails with E_NOTIMPL. Each pure method of an interface needs a
// body before the fake can be created, and a central that starts to call one of these gets an
// error instead of a made-up answer. The parameter types are variadic, so a method may have none.
#define FAKE_STUB(name, ...)                               \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { \
        return E_NOTIMPL;                                  \
    }

// Compared in QueryInterface beside IUnknown, because runtime interfaces derive from IInspectable
// and a caller may ask for that base.
inline constexpr GUID kInspectableIid = toGUID(parseGuid("af86e2e0-b12d-4c6a-9c5a-d7aa65101e90"));

// Reference counting and QueryInterface over the listed interfaces.
template <class First, class... Rest>
class Fake : public First, public Rest... {
public:
    // On success the caller owns one more reference and must release it. On failure the out
    // pointer is null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Each listed interface brings its own IUnknown base, so one of them has to stand for the
        // object. IUnknown, IInspectable and First all answer with the First pointer, which keeps
        // the object's identity the same whichever interface is asked.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, kInspectableIid) || IsEqualGUID(riid, iidOf<First>)) {
            *out = static_cast<First*>(this);
        } else if constexpr (sizeof...(Rest) > 0) {
            // The first listed interface that matches; an empty fold would be a statement without effect.
            ((IsEqualGUID(riid, iidOf<Rest>) ? (*out = static_cast<Rest*>(this), true) : false) || ...);
        }
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    // The new count is kept in a local, because the member is gone once the object has deleted
    // itself.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }
    // These three are not marked override, unlike the methods around them, so the template also
    // compiles over an interface that does not declare them.
    HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) { return E_NOTIMPL; }

protected:
    // Virtual because Release deletes through this base: a derived destructor such as that of
    // Operation, which gives back its references, has to run.
    virtual ~Fake() = default;

private:
    // Starts at one, the reference that belongs to whoever wrote new. It is either adopted by a
    // Ref or handed out through an out-parameter.
    std::atomic<ULONG> count_{1};
};

// Takes over the reference a new fake is born with. Sharing it instead would count to two and the
// fake would never be deleted.
template <class T>
Ref<T> make(T* fresh) {
    return Ref<T>::adopt(fresh);
}

// Hands an out-parameter a new reference to a fake (or null).
template <class I, class F>
HRESULT giveOut(const Ref<F>& fake, I** out) {
    *out = nullptr;
    // A null fake still gives S_OK, so the caller has to look at the pointer as well as at the
    // result code.
    if (fake) {
        fake->AddRef();
        *out = static_cast<I*>(fake.get());
    }
    return S_OK;
}

// ---- Foundation ---------------------------------------------------------------------------------

// An operation that completes when the test says so: at once (the default), later, or never.
template <class T>
class Operation final : public Fake<IAsyncOperation<T>, IAsyncInfo> {
public:
    // With immediate the handler runs inside put_Completed. With manual nothing happens until the
    // test calls complete(), and leaving that call out plays an operation that never ends.
    enum class Mode { immediate, manual };
    // A pointer result comes with a reference that the operation takes over: none is added here,
    // and release() drops it.
    Operation(T result, Mode mode = Mode::immediate) : result_(result), mode_(mode) {}
    ~Operation() override { release(); }

    // In immediate mode the handler has already been invoked, on the calling thread, when this
    // returns. The caller must therefore hold no lock that its handler takes.
    HRESULT STDMETHODCALLTYPE put_Completed(AsyncOperationCompletedHandler<T>* handler) override {
        // The reference kept in handler_. complete() drops it after the call, or the destructor
        // does if the operation never completed.
        handler->AddRef();
        {
            std::lock_guard guard(lock_);
            handler_ = handler;
        }
        // Called after the guard's scope has ended, since complete() takes the same lock and
        // std::mutex cannot be locked twice by one thread.
        if (mode_ == Mode::immediate) complete(AsyncStatus::Completed);
        return S_OK;
    }
    FAKE_STUB(get_Completed, AsyncOperationCompletedHandler<T>**)
    HRESULT STDMETHODCALLTYPE GetResults(T* out) override {
        // Each reading of an object gives the caller its own reference. Results such as an
        // enumeration or a Boolean have none to count and are simply copied, hence the
        // compile-time test.
        if constexpr (std::is_pointer_v<T>) {
            if (result_) result_->AddRef();
        }
        *out = result_;
        return S_OK;
    }
    FAKE_STUB(get_Id, UINT32*)
    HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
        *code = error_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override {
        // Only recorded: the operation does not complete by itself, so a test can check the
        // request and then still choose how the operation ends.
        cancelled = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

    // Plays the system ending the operation. It reaches a handler that is already registered, so
    // in manual mode a test calls it after the central has started to wait.
    void complete(AsyncStatus status, HRESULT error = S_OK) {
        AsyncOperationCompletedHandler<T>* handler;
        {
            std::lock_guard guard(lock_);
            // Taking the handler out under the lock means it is invoked once at most, as a second
            // complete() finds null. The call itself is made outside the lock, so the handler may
            // use the operation freely.
            handler = std::exchange(handler_, nullptr);
        }
        // Both values are set before the handler runs, because it may ask for the status and the
        // error code.
        status_ = status;
        error_ = error;
        if (handler) {
            handler->Invoke(this, status);
            handler->Release();
        }
    }

    // Atomic, so a test can watch it while the central cancels from another thread.
    std::atomic<bool> cancelled{false};

private:
    // Drops the references still held: an object result, and a handler that was never invoked.
    void release() {
        if constexpr (std::is_pointer_v<T>) {
            if (result_) result_->Release();
        }
        if (handler_) handler_->Release();
    }

    T result_;
    Mode mode_;
    std::mutex lock_;
    AsyncOperationCompletedHandler<T>* handler_ = nullptr;
    // Stays Started until complete() replaces it, which is what a caller sees when it asks about a
    // pending operation.
    AsyncStatus status_ = AsyncStatus::Started;
    HRESULT error_ = S_OK;
};

// An operation over a runtime object: the operation holds its own reference to the result.
template <class I, class F>
Operation<I*>* operationOf(const Ref<F>& result, typename Operation<I*>::Mode mode = Operation<I*>::Mode::immediate) {
    // A null result gives an operation that still completes, with a null object: that is how an
    // unknown address is played.
    I* raw = result ? static_cast<I*>(result.get()) : nullptr;
    if (raw) raw->AddRef();  // released by the operation's destructor
    // Comes back with its first reference unowned. The caller passes it on through an
    // out-parameter or adopts it.
    return new Operation<I*>(raw, mode);
}

// Holds a reference to each item for as long as the view lives. Size and access by index are
// enough to walk through it; the bulk and search methods are stubs.
template <class T>
class VectorView final : public Fake<IVectorView<T*>> {
public:
    explicit VectorView(std::vector<Ref<T>> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T** item) override {
        if (index >= items_.size()) return E_INVALIDARG;
        // The caller gets a reference of its own, so an item can outlive the view.
        items_[index]->AddRef();
        *item = items_[index].get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
        *size = static_cast<UINT32>(items_.size());
        return S_OK;
    }
    FAKE_STUB(IndexOf, T*, UINT32*, Boolean*)
    FAKE_STUB(GetMany, UINT32, UINT32, T**, UINT32*)

private:
    std::vector<Ref<T>> items_;
};

// The same index access for identifiers, which are plain values: they are copied out and nothing
// is counted. The methods that would change the list are stubs.
class GuidVector final : public Fake<IVector<GUID>> {
public:
    explicit GuidVector(std::vector<GUID> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, GUID* item) override {
        if (index >= items_.size()) return E_INVALIDARG;
        *item = items_[index];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
        *size = static_cast<UINT32>(items_.size());
        return S_OK;
    }
    FAKE_STUB(GetView, IVectorView<GUID>**)
    FAKE_STUB(IndexOf, GUID, UINT32*, Boolean*)
    FAKE_STUB(SetAt, UINT32, GUID)
    FAKE_STUB(InsertAt, UINT32, GUID)
    FAKE_STUB(RemoveAt, UINT32)
    FAKE_STUB(Append, GUID)
    FAKE_STUB(RemoveAtEnd)
    FAKE_STUB(Clear)
    FAKE_STUB(GetMany, UINT32, UINT32, GUID*, UINT32*)
    FAKE_STUB(ReplaceAll, UINT32, GUID*)

private:
    std::vector<GUID> items_;
};

// Offers the length through IBuffer and the bytes through IBufferByteAccess, so a reader has to
// query for the second interface to get at the content.
class ByteBuffer final : public Fake<IBuffer, IBufferByteAccess> {
public:
    explicit ByteBuffer(std::vector<BYTE> bytes) : bytes(std::move(bytes)) {}
    // The buffer has a fixed size, so its capacity is its length.
    HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) override { return get_Length(value); }
    HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override {
        *value = static_cast<UINT32>(bytes.size());
        return S_OK;
    }
    FAKE_STUB(put_Length, UINT32)
    HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) override {
        *value = bytes.data();
        return S_OK;
    }
    // Buffer() hands out a pointer into this vector. It is valid while the fake lives and only as
    // long as the vector is not resized.
    std::vector<BYTE> bytes;
};

// Only the creation of a buffer from bytes is played. It copies them, so the caller's array may go
// away at once, and the new buffer's first reference becomes the caller's.
class CryptographicBuffer final : public Fake<ICryptographicBufferStatics> {
public:
    FAKE_STUB(Compare, IBuffer*, IBuffer*, Boolean*)
    FAKE_STUB(GenerateRandom, UINT32, IBuffer**)
    FAKE_STUB(GenerateRandomNumber, UINT32*)
    HRESULT STDMETHODCALLTYPE CreateFromByteArray(UINT32 length, BYTE* value, IBuffer** buffer) override {
        *buffer = new ByteBuffer(std::vector<BYTE>(value, value + length));
        return S_OK;
    }
    FAKE_STUB(CopyToByteArray, IBuffer*, UINT32*, BYTE**)
    FAKE_STUB(DecodeFromHexString, HSTRING, IBuffer**)
    FAKE_STUB(EncodeToHexString, IBuffer*, HSTRING*)
    FAKE_STUB(DecodeFromBase64String, HSTRING, IBuffer**)
    FAKE_STUB(EncodeToBase64String, IBuffer*, HSTRING*)
    FAKE_STUB(ConvertStringToBinary, HSTRING, INT32, IBuffer**)
    FAKE_STUB(ConvertBinaryToString, INT32, IBuffer*, HSTRING*)
};

// ---- Advertisements -----------------------------------------------------------------------------

class Advertisement final : public Fake<IBluetoothLEAdvertisement> {
public:
    Advertisement(std::wstring name, std::vector<GUID> uuids) : name_(std::move(name)), uuids_(std::move(uuids)) {}
    FAKE_STUB(get_Flags, IInspectable**)
    FAKE_STUB(put_Flags, IInspectable*)
    HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override {
        *value = nullptr;
        // A null HSTRING is the empty string in the Windows Runtime, so a nameless device needs no
        // allocation. Any other name is a new string that the caller must delete.
        return name_.empty() ? S_OK : WindowsCreateString(name_.c_str(), static_cast<UINT32>(name_.size()), value);
    }
    FAKE_STUB(put_LocalName, HSTRING)
    HRESULT STDMETHODCALLTYPE get_ServiceUuids(IVector<GUID>** value) override {
        *value = new GuidVector(uuids_);
        return S_OK;
    }
    FAKE_STUB(get_ManufacturerData, IInspectable**)
    FAKE_STUB(get_DataSections, IInspectable**)
    FAKE_STUB(GetManufacturerDataByCompanyId, UINT16, IInspectable**)
    FAKE_STUB(GetSectionsByType, BYTE, IInspectable**)

private:
    std::wstring name_;
    // Copied into a new GuidVector at each reading, and the caller owns that vector.
    std::vector<GUID> uuids_;
};

// One report; with an address type when `type` is given (Windows 10 2004 and later), without
// the second interface otherwise.
class ReceivedArgs final
    : public Fake<IBluetoothLEAdvertisementReceivedEventArgs, IBluetoothLEAdvertisementReceivedEventArgs2> {
public:
    ReceivedArgs(UINT64 address, INT16 rssi, std::wstring name, std::vector<GUID> uuids, BluetoothAddressType type)
        : address_(address),
          rssi_(rssi),
          advertisement_(make(new Advertisement(std::move(name), std::move(uuids)))),
          type_(type) {}
    HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override {
        *value = rssi_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
        *value = address_;
        return S_OK;
    }
    FAKE_STUB(get_AdvertisementType, INT32*)
    FAKE_STUB(get_Timestamp, DateTime*)
    HRESULT STDMETHODCALLTYPE get_Advertisement(IBluetoothLEAdvertisement** value) override {
        // The same advertisement at each call, with one more reference for the caller.
        return giveOut(advertisement_, value);
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddressType(BluetoothAddressType* value) override {
        *value = type_;
        return S_OK;
    }
    FAKE_STUB(get_TransmitPowerLevelInDBm, IInspectable**)
    FAKE_STUB(get_IsAnonymous, Boolean*)
    FAKE_STUB(get_IsConnectable, Boolean*)
    FAKE_STUB(get_IsScannable, Boolean*)
    FAKE_STUB(get_IsDirected, Boolean*)
    FAKE_STUB(get_IsScanResponse, Boolean*)

private:
    UINT64 address_;
    INT16 rssi_;
    Ref<Advertisement> advertisement_;
    BluetoothAddressType type_;
};

class StoppedArgs final : public Fake<IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
public:
    explicit StoppedArgs(BluetoothError error) : error_(error) {}
    HRESULT STDMETHODCALLTYPE get_Error(BluetoothError* value) override {
        *value = error_;
        return S_OK;
    }

private:
    BluetoothError error_;
};

// Plays the radio scan. The central registers its handlers and starts the watcher, then the test
// calls report() for each advertisement or raiseStopped() for an end it did not ask for. The lock
// covers the two handlers, since test and central may be on different threads.
class Watcher final : public Fake<IBluetoothLEAdvertisementWatcher> {
public:
    using Received = IBluetoothLEAdvertisementWatcher::ReceivedHandler;
    using Stopped = IBluetoothLEAdvertisementWatcher::StoppedHandler;

    FAKE_STUB(get_MinSamplingInterval, TimeSpan*)
    FAKE_STUB(get_MaxSamplingInterval, TimeSpan*)
    FAKE_STUB(get_MinOutOfRangeTimeout, TimeSpan*)
    FAKE_STUB(get_MaxOutOfRangeTimeout, TimeSpan*)
    FAKE_STUB(get_Status, INT32*)
    FAKE_STUB(get_ScanningMode, BluetoothLEScanningMode*)
    HRESULT STDMETHODCALLTYPE put_ScanningMode(BluetoothLEScanningMode value) override {
        mode = value;
        return S_OK;
    }
    FAKE_STUB(get_SignalStrengthFilter, IInspectable**)
    FAKE_STUB(put_SignalStrengthFilter, IInspectable*)
    FAKE_STUB(get_AdvertisementFilter, IInspectable**)
    FAKE_STUB(put_AdvertisementFilter, IInspectable*)
    HRESULT STDMETHODCALLTYPE Start() override {
        // A failing start leaves started false, so a test can tell a refused scan from a running
        // one.
        if (FAILED(startResult)) return startResult;
        started = true;
        return S_OK;
    }
    // The Stopped handler runs inside this call, on the caller's thread, before Stop returns. A
    // caller that held a lock its handler also takes would block itself here.
    HRESULT STDMETHODCALLTYPE Stop() override {
        stopCalls++;
        // The system reports the end of a requested stop from its own thread.
        raiseStopped(BluetoothError::Success);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_Received(Received* handler, EventToken* token) override {
        std::lock_guard guard(lock);
        // There is one place per event, so a second registration replaces the first.
        received = Ref<Received>::share(handler);
        // The two events have different tokens, 11 here and 12 for Stopped. Removing with the
        // wrong one leaves the handler in place, and subscribed() then shows it.
        token->value = 11;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_Received(EventToken token) override {
        std::lock_guard guard(lock);
        if (token.value == 11) received.reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_Stopped(Stopped* handler, EventToken* token) override {
        std::lock_guard guard(lock);
        stopped = Ref<Stopped>::share(handler);
        token->value = 12;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_Stopped(EventToken token) override {
        std::lock_guard guard(lock);
        if (token.value == 12) stopped.reset();
        return S_OK;
    }

    // Takes over the reference of a newly created argument object, so a test can pass the result
    // of new and forget it.
    void report(ReceivedArgs* args) {
        auto owned = Ref<ReceivedArgs>::adopt(args);
        Ref<Received> handler;
        {
            std::lock_guard guard(lock);
            // The handler is copied under the lock and invoked outside it. It may then remove
            // itself or stop the watcher without blocking, and the copy keeps it alive until the
            // call returns.
            handler = received;
        }
        if (handler) handler->Invoke(this, owned.get());
    }
    // Used by Stop() with Success, and by a test with an error to play the scan ending on its own.
    // It copies the handler first, for the same reasons as report().
    void raiseStopped(BluetoothError error) {
        Ref<Stopped> handler;
        {
            std::lock_guard guard(lock);
            handler = stopped;
        }
        auto args = make(new StoppedArgs(error));
        if (handler) handler->Invoke(this, args.get());
    }
    // True while even one of the two handlers is left, so a test can check that the central
    // removed both.
    bool subscribed() {
        std::lock_guard guard(lock);
        return received || stopped;
    }

    std::mutex lock;
    Ref<Received> received;
    Ref<Stopped> stopped;
    // A test puts a failure code here before the central starts the scan.
    HRESULT startResult = S_OK;
    std::atomic<bool> started{false};
    std::atomic<int> stopCalls{0};
    BluetoothLEScanningMode mode = BluetoothLEScanningMode::Passive;
};

// Hands out the same watcher at each activation, the one the test also holds, so the test can
// drive what the central believes it has created.
class WatcherFactory final : public Fake<IActivationFactory> {
public:
    explicit WatcherFactory(Ref<Watcher> watcher) : watcher(std::move(watcher)) {}
    HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
        activations++;
        *instance = nullptr;
        // Without a watcher the activation fails, but it has already been counted.
        if (!watcher) return E_FAIL;
        // The reference the caller receives along with the pointer below.
        watcher->AddRef();
        *instance = static_cast<IBluetoothLEAdvertisementWatcher*>(watcher.get());
        return S_OK;
    }
    Ref<Watcher> watcher;
    int activations = 0;
};

// ---- GATT ---------------------------------------------------------------------------------------

class ValueArgs final : public Fake<IGattValueChangedEventArgs> {
public:
    explicit ValueArgs(std::vector<BYTE> bytes) : buffer_(make(new ByteBuffer(std::move(bytes)))) {}
    HRESULT STDMETHODCALLTYPE get_CharacteristicValue(IBuffer** value) override { return giveOut(buffer_, value); }
    FAKE_STUB(get_Timestamp, DateTime*)

private:
    Ref<ByteBuffer> buffer_;
};

// Records what the central writes and lets the test send values back. Writes and descriptor writes
// get a completed operation carrying the status the test has chosen.
class Characteristic final : public Fake<IGattCharacteristic> {
public:
    using ValueChanged = IGattCharacteristic::ValueChangedHandler;
    Characteristic(GUID uuid, UINT32 properties) : uuid_(uuid), properties_(properties) {}

    FAKE_STUB(GetDescriptors, GUID, IInspectable**)
    HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32* value) override {
        *value = properties_;
        return S_OK;
    }
    FAKE_STUB(get_ProtectionLevel, INT32*)
    FAKE_STUB(put_ProtectionLevel, INT32)
    FAKE_STUB(get_UserDescription, HSTRING*)
    HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
        *value = uuid_;
        return S_OK;
    }
    FAKE_STUB(get_AttributeHandle, UINT16*)
    FAKE_STUB(get_PresentationFormats, IInspectable**)
    FAKE_STUB(ReadValueAsync, IInspectable**)
    FAKE_STUB(ReadValueWithCacheModeAsync, BluetoothCacheMode, IInspectable**)
    FAKE_STUB(WriteValueAsync, IBuffer*, IAsyncOperation<GattCommunicationStatus>**)
    HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(IBuffer* value, GattWriteOption option,
                                                        IAsyncOperation<GattCommunicationStatus>** operation) override {
        // The bytes are reached through the second interface, so the buffer given here must
        // implement IBufferByteAccess as ByteBuffer does.
        auto access = Ref<IBuffer>::share(value).as<IBufferByteAccess>();
        UINT32 length = 0;
        BYTE* bytes = nullptr;
        value->get_Length(&length);
        access->Buffer(&bytes);
        std::lock_guard guard(lock);
        // The bytes are copied, so the record does not depend on the buffer's life. A write is
        // recorded even if writeStatus makes it fail, and that failure travels in the operation's
        // result while the call itself returns S_OK.
        writes.push_back({std::vector<BYTE>(bytes, bytes + length), option});
        *operation = new Operation<GattCommunicationStatus>(writeStatus);
        return S_OK;
    }
    FAKE_STUB(ReadClientCharacteristicConfigurationDescriptorAsync, IInspectable**)
    HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
        GattClientCharacteristicConfigurationDescriptorValue value,
        IAsyncOperation<GattCommunicationStatus>** operation) override {
        std::lock_guard guard(lock);
        // Notes whether a handler was registered at this very moment. A test can so check the
        // order: listening must come before notifications are switched on, or the first values
        // could be lost.
        descriptorWrites.push_back({value, static_cast<bool>(handler)});
        *operation = new Operation<GattCommunicationStatus>(descriptorStatus);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueChanged* h, EventToken* token) override {
        std::lock_guard guard(lock);
        handler = Ref<ValueChanged>::share(h);
        token->value = 21;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventToken token) override {
        std::lock_guard guard(lock);
        if (token.value == 21) handler.reset();
        // Counts every removal asked for, even one with a token that matches nothing.
        removals++;
        return S_OK;
    }

    // The peripheral notifies a value; nothing happens when nobody listens.
    void notify(std::vector<BYTE> bytes) {
        // A reference of its own, taken under the lock, so the handler can unsubscribe during the
        // call without blocking or being destroyed under it.
        Ref<ValueChanged> h;
        {
            std::lock_guard guard(lock);
            h = handler;
        }
        auto args = make(new ValueArgs(std::move(bytes)));
        if (h) h->Invoke(this, args.get());
    }

    struct Write {
        std::vector<BYTE> bytes;
        GattWriteOption option;
    };
    struct DescriptorWrite {
        GattClientCharacteristicConfigurationDescriptorValue value;
        bool handlerAlreadyThere;
    };
    std::mutex lock;
    Ref<ValueChanged> handler;
    std::vector<Write> writes;
    std::vector<DescriptorWrite> descriptorWrites;
    int removals = 0;
    // Both statuses are read when a write is made, so a test can change them between two writes.
    GattCommunicationStatus writeStatus = GattCommunicationStatus::Success;
    GattCommunicationStatus descriptorStatus = GattCommunicationStatus::Success;

private:
    GUID uuid_;
    UINT32 properties_;
};

// A finished discovery: a status and a list that are independent of each other. A failing status
// does not empty the list, so that is up to whoever builds the result.
class CharacteristicsResult final : public Fake<IGattCharacteristicsResult> {
public:
    CharacteristicsResult(GattCommunicationStatus status, std::vector<Ref<IGattCharacteristic>> items)
        : status_(status), items_(make(new VectorView<IGattCharacteristic>(std::move(items)))) {}
    HRESULT STDMETHODCALLTYPE get_Status(GattCommunicationStatus* value) override {
        *value = status_;
        return S_OK;
    }
    FAKE_STUB(get_ProtocolError, IReference<std::uint8_t>**)
    HRESULT STDMETHODCALLTYPE get_Characteristics(IVectorView<IGattCharacteristic*>** value) override {
        return giveOut(items_, value);
    }

private:
    GattCommunicationStatus status_;
    Ref<VectorView<IGattCharacteristic>> items_;
};

// Keeps the two things a central does to a session, asking for the connection to be maintained and
// closing it, as plain flags for the test to read.
class Session final : public Fake<IGattSession, IClosable> {
public:
    FAKE_STUB(get_DeviceId, IInspectable**)
    FAKE_STUB(get_CanMaintainConnection, Boolean*)
    HRESULT STDMETHODCALLTYPE put_MaintainConnection(Boolean value) override {
        maintain = value != 0;
        return S_OK;
    }
    FAKE_STUB(get_MaintainConnection, Boolean*)
    FAKE_STUB(get_MaxPduSize, UINT16*)
    FAKE_STUB(get_SessionStatus, INT32*)
    FAKE_STUB(add_MaxPduSizeChanged, IUnknown*, EventToken*)
    FAKE_STUB(remove_MaxPduSizeChanged, EventToken)
    FAKE_STUB(add_SessionStatusChanged, IUnknown*, EventToken*)
    FAKE_STUB(remove_SessionStatusChanged, EventToken)
    HRESULT STDMETHODCALLTYPE Close() override {
        closed = true;
        return S_OK;
    }
    bool maintain = false;
    bool closed = false;
};

// Answers a discovery of characteristics with the list it was built with. The status, and whether
// the answer comes at once, are set by the test beforehand.
class Service final : public Fake<IGattDeviceService, IGattDeviceService3, IClosable> {
public:
    Service(GUID uuid, std::vector<Ref<IGattCharacteristic>> characteristics)
        : uuid_(uuid), characteristics_(std::move(characteristics)) {}

    FAKE_STUB(GetCharacteristics, GUID, IInspectable**)
    FAKE_STUB(GetIncludedServices, GUID, IInspectable**)
    FAKE_STUB(get_DeviceId, HSTRING*)
    HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
        *value = uuid_;
        return S_OK;
    }
    FAKE_STUB(get_AttributeHandle, UINT16*)
    FAKE_STUB(get_DeviceAccessInformation, IInspectable**)
    HRESULT STDMETHODCALLTYPE get_Session(IGattSession** value) override { return giveOut(session, value); }
    FAKE_STUB(get_SharingMode, INT32*)
    FAKE_STUB(RequestAccessAsync, IInspectable**)
    FAKE_STUB(OpenAsync, INT32, IInspectable**)
    FAKE_STUB(GetCharacteristicsAsync, IAsyncOperation<IGattCharacteristicsResult*>**)
    HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(
        BluetoothCacheMode mode, IAsyncOperation<IGattCharacteristicsResult*>** operation) override {
        // Shows whether the central asked for cached or fresh characteristics, in the order of its
        // requests.
        cacheModes.push_back(mode);
        // Status and list are fixed when the request is made. Changing characteristicsStatus
        // afterwards does not affect an operation that is still pending.
        auto result = make(new CharacteristicsResult(characteristicsStatus, characteristics_));
        auto* op = operationOf<IGattCharacteristicsResult>(result, characteristicsMode);
        // A second reference, for the test. The first one goes to the caller, so the operation can
        // still be completed or inspected after the central has let go of it.
        lastOperation = Ref<Operation<IGattCharacteristicsResult*>>::share(op);
        *operation = op;
        return S_OK;
    }
    FAKE_STUB(GetCharacteristicsForUuidAsync, GUID, IInspectable**)
    FAKE_STUB(GetCharacteristicsForUuidWithCacheModeAsync, GUID, BluetoothCacheMode, IInspectable**)
    FAKE_STUB(GetIncludedServicesAsync, IInspectable**)
    FAKE_STUB(GetIncludedServicesWithCacheModeAsync, BluetoothCacheMode, IInspectable**)
    FAKE_STUB(GetIncludedServicesForUuidAsync, GUID, IInspectable**)
    FAKE_STUB(GetIncludedServicesForUuidWithCacheModeAsync, GUID, BluetoothCacheMode, IInspectable**)
    HRESULT STDMETHODCALLTYPE Close() override {
        closed = true;
        return S_OK;
    }

    // Created with the service and given out at each request, so the test looks at the very
    // session the central used.
    Ref<Session> session = make(new Session);
    std::vector<BluetoothCacheMode> cacheModes;
    GattCommunicationStatus characteristicsStatus = GattCommunicationStatus::Success;
    // Set to manual, it keeps the discovery pending until the test completes lastOperation.
    Operation<IGattCharacteristicsResult*>::Mode characteristicsMode =
        Operation<IGattCharacteristicsResult*>::Mode::immediate;
    Ref<Operation<IGattCharacteristicsResult*>> lastOperation;
    bool closed = false;

private:
    GUID uuid_;
    std::vector<Ref<IGattCharacteristic>> characteristics_;
};

// The same pairing of a status and a list, for services. Device fills it with an empty list when
// it plays an unreachable peripheral.
class ServicesResult final : public Fake<IGattDeviceServicesResult> {
public:
    ServicesResult(GattCommunicationStatus status, std::vector<Ref<IGattDeviceService>> items)
        : status_(status), items_(make(new VectorView<IGattDeviceService>(std::move(items)))) {}
    HRESULT STDMETHODCALLTYPE get_Status(GattCommunicationStatus* value) override {
        *value = status_;
        return S_OK;
    }
    FAKE_STUB(get_ProtocolError, IReference<std::uint8_t>**)
    HRESULT STDMETHODCALLTYPE get_Services(IVectorView<IGattDeviceService*>** value) override {
        return giveOut(items_, value);
    }

private:
    GattCommunicationStatus status_;
    Ref<VectorView<IGattDeviceService>> items_;
};

// Plays the peripheral's side of a connection: the link is down at first, comes up with a
// successful reading of the services and goes down again with Close.
class Device final : public Fake<IBluetoothLEDevice, IBluetoothLEDevice3, IClosable> {
public:
    using StatusChanged = IBluetoothLEDevice::StatusChangedHandler;
    explicit Device(std::vector<Ref<IGattDeviceService>> services) : services_(std::move(services)) {}

    FAKE_STUB(get_DeviceId, HSTRING*)
    FAKE_STUB(get_Name, HSTRING*)
    FAKE_STUB(get_GattServices, IInspectable**)
    HRESULT STDMETHODCALLTYPE get_ConnectionStatus(BluetoothConnectionStatus* value) override {
        *value = connected ? BluetoothConnectionStatus::Connected : BluetoothConnectionStatus::Disconnected;
        return S_OK;
    }
    FAKE_STUB(get_BluetoothAddress, UINT64*)
    FAKE_STUB(GetGattService, GUID, IGattDeviceService**)
    FAKE_STUB(add_NameChanged, StatusChanged*, EventToken*)
    FAKE_STUB(remove_NameChanged, EventToken)
    FAKE_STUB(add_GattServicesChanged, StatusChanged*, EventToken*)
    FAKE_STUB(remove_GattServicesChanged, EventToken)
    HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(StatusChanged* handler, EventToken* token) override {
        statusHandler = Ref<StatusChanged>::share(handler);
        token->value = 31;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventToken token) override {
        if (token.value == 31) statusHandler.reset();
        return S_OK;
    }
    FAKE_STUB(get_DeviceAccessInformation, IInspectable**)
    FAKE_STUB(RequestAccessAsync, IInspectable**)
    FAKE_STUB(GetGattServicesAsync, IAsyncOperation<IGattDeviceServicesResult*>**)
    // Answers "unreachable" as many times as asked, then the services; the link comes up with
    // the first successful reading.
    HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
        BluetoothCacheMode mode, IAsyncOperation<IGattDeviceServicesResult*>** operation) override {
        cacheModes.push_back(mode);
        // With unreachableAnswers at 2, the first two requests are answered Unreachable with no
        // services, taking the count to 1 and then 0, and the third succeeds. The request itself
        // returns S_OK each time, so only the status in the result tells them apart.
        const bool reachable = unreachableAnswers == 0;
        if (!reachable) --unreachableAnswers;
        auto result =
            make(new ServicesResult(reachable ? GattCommunicationStatus::Success : GattCommunicationStatus::Unreachable,
                                    reachable ? services_ : std::vector<Ref<IGattDeviceService>>{}));
        if (reachable) connected = true;
        *operation = operationOf<IGattDeviceServicesResult>(result);
        return S_OK;
    }
    FAKE_STUB(GetGattServicesForUuidAsync, GUID, IInspectable**)
    FAKE_STUB(GetGattServicesForUuidWithCacheModeAsync, GUID, BluetoothCacheMode, IInspectable**)
    HRESULT STDMETHODCALLTYPE Close() override {
        closed = true;
        // From here on get_ConnectionStatus answers Disconnected.
        connected = false;
        return S_OK;
    }

    std::atomic<bool> connected{false};
    int unreachableAnswers = 0;
    std::vector<BluetoothCacheMode> cacheModes;
    // The fake changes connected without invoking this handler. A test that plays a lost link sets
    // connected and then calls the handler itself.
    Ref<StatusChanged> statusHandler;
    bool closed = false;

private:
    std::vector<Ref<IGattDeviceService>> services_;
};

// Plays the lookup of a device by address. Both entry points go through lookUp(), which records
// the question and answers with the device set by the test.
class DeviceStatics final : public Fake<IBluetoothLEDeviceStatics, IBluetoothLEDeviceStatics2> {
public:
    FAKE_STUB(FromIdAsync, HSTRING, IAsyncOperation<IBluetoothLEDevice*>**)
    HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(UINT64 address,
                                                        IAsyncOperation<IBluetoothLEDevice*>** operation) override {
        // A request without an address type is recorded as Unspecified.
        return lookUp(address, BluetoothAddressType::Unspecified, operation);
    }
    FAKE_STUB(GetDeviceSelector, HSTRING*)
    FAKE_STUB(GetDeviceSelectorFromPairingState, Boolean, HSTRING*)
    FAKE_STUB(GetDeviceSelectorFromConnectionStatus, BluetoothConnectionStatus, HSTRING*)
    FAKE_STUB(GetDeviceSelectorFromDeviceName, HSTRING, HSTRING*)
    FAKE_STUB(GetDeviceSelectorFromBluetoothAddress, UINT64, HSTRING*)
    FAKE_STUB(GetDeviceSelectorFromBluetoothAddressWithBluetoothAddressType, UINT64, BluetoothAddressType, HSTRING*)
    FAKE_STUB(GetDeviceSelectorFromAppearance, IInspectable*, HSTRING*)
    HRESULT STDMETHODCALLTYPE FromBluetoothAddressWithBluetoothAddressTypeAsync(
        UINT64 address, BluetoothAddressType type, IAsyncOperation<IBluetoothLEDevice*>** operation) override {
        return lookUp(address, type, operation);
    }

    Ref<Device> device;  // null: Windows does not know the address
    // With manual the lookup stays pending until the test completes lastOperation, for instance to
    // play a cancellation in between.
    Operation<IBluetoothLEDevice*>::Mode mode = Operation<IBluetoothLEDevice*>::Mode::immediate;
    UINT64 askedAddress = 0;
    BluetoothAddressType askedType = BluetoothAddressType::Unspecified;
    Ref<Operation<IBluetoothLEDevice*>> lastOperation;

private:
    HRESULT lookUp(UINT64 address, BluetoothAddressType type, IAsyncOperation<IBluetoothLEDevice*>** operation) {
        askedAddress = address;
        askedType = type;
        // With no device set, the operation completes normally with a null object, so the central
        // has to check the pointer and not only the status.
        auto* op = operationOf<IBluetoothLEDevice>(device, mode);
        lastOperation = Ref<Operation<IBluetoothLEDevice*>>::share(op);
        *operation = op;
        return S_OK;
    }
};

// The runtime's class table, as the central's activation sees it.
struct Runtime {
    // Declared before the factory because members are initialised in the order of their
    // declaration, and the factory takes its own reference to this watcher. Assigning another
    // watcher here later does not change what the factory hands out.
    Ref<Watcher> watcher = make(new Watcher);
    Ref<WatcherFactory> watcherFactory = make(new WatcherFactory(watcher));
    Ref<DeviceStatics> devices = make(new DeviceStatics);
    Ref<CryptographicBuffer> crypto = make(new CryptographicBuffer);
    std::vector<std::wstring> missing;  // classes that are "not registered"

    ActivationFactory activation() {
        // Captures the address of this Runtime, which must therefore stay in place and outlive the
        // function returned.
        return [this](const wchar_t* runtimeClass, REFIID iid, void** out) -> HRESULT {
            *out = nullptr;
            std::wstring name = runtimeClass;
            // Looked up at each call, so a class can be made to disappear after the central has
            // received the function.
            for (const auto& gone : missing) {
                if (gone == name) return REGDB_E_CLASSNOTREG;
            }
            IUnknown* factory = nullptr;
            if (name == L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher") {
                factory = static_cast<IActivationFactory*>(watcherFactory.get());
            } else if (name == L"Windows.Devices.Bluetooth.BluetoothLEDevice") {
                // The cast picks one interface first. This fake has two, each with its own
                // IUnknown base, so a direct conversion would be ambiguous.
                factory = static_cast<IBluetoothLEDeviceStatics*>(devices.get());
            } else if (name == L"Windows.Security.Cryptography.CryptographicBuffer") {
                factory = static_cast<ICryptographicBufferStatics*>(crypto.get());
            }
            // A class the table does not know gets the same answer as one listed as missing.
            if (!factory) return REGDB_E_CLASSNOTREG;
            // The pointer above is only borrowed. QueryInterface adds the caller's reference, and
            // refuses an interface that the fake does not list.
            return factory->QueryInterface(iid, out);
        };
    }
};

#undef FAKE_STUB

}  // namespace ambla::ble::winrt::fakes

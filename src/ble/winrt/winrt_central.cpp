// The Windows Runtime central: the runtime started on the link manager's worker, the classes it
// needs looked up once, then searches (winrt_scan) and links to devices (winrt_device). The worker
// makes every device call; the scan runs on the search's own thread. Runtime callbacks
// (advertisements, values, status changes, completions) only queue their argument or wake a
// waiting thread of ours.
#include "ble/winrt/winrt_central.hpp"

#include <roapi.h>

#include "ble/backends.hpp"
#include "ble/winrt/runtime.hpp"
#include "ble/winrt/winrt_device.hpp"
#include "ble/winrt/winrt_scan.hpp"
#include "ble/winrt/winrt_text.hpp"

namespace ambla::ble::winrt {

namespace {

using Clock = std::chrono::steady_clock;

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
        return scanAdvertisements(watcherFactory_.get(), onResult, std::move(stop), timing_.watcherStopWait);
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

        return openDevice(std::move(found), crypto_, timing_, deadline);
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

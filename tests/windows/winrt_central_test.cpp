// The WinRT central against fake runtime classes (fakes.hpp): start-up failures, the scan's
// merging and ending, the connection with its time limit, discovery, subscription, writes and
// the release. Runs under Wine, whose runtime has no Bluetooth classes of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "ble/winrt/winrt_central.hpp"
#include "fakes.hpp"
#include "support/eventually.hpp"

namespace ambla::ble::winrt {
namespace {

using namespace std::chrono_literals;
using fakes::make;

GUID uuid(const char* text) {
    return toGUID(parseGuid(text));
}

template <class I, class F>
Ref<I> asInterface(const Ref<F>& fake) {
    return Ref<I>::share(static_cast<I*>(fake.get()));
}

using test::eventually;

const DeviceAddress kTreadmill{{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}, true};
constexpr const char* kService = "0000fff0-0000-1000-8000-00805f9b34fb";
constexpr const char* kNotify = "0000fff1-0000-1000-8000-00805f9b34fb";
constexpr const char* kWrite = "0000fff2-0000-1000-8000-00805f9b34fb";
constexpr const char* kIndicate = "0000fff3-0000-1000-8000-00805f9b34fb";
constexpr const char* kGeneric = "00001800-0000-1000-8000-00805f9b34fb";

class WinrtCentral : public testing::Test {
protected:
    WinrtCentral() { central = makeCentral(runtime.activation(), timing); }

    // The link manager opens the central on its worker, a thread of its own.
    Status start() {
        Status result;
        std::thread([&] { result = central->start(); }).join();
        return result;
    }

    fakes::Runtime runtime;
    Timing timing{.connectLimit = 800ms,
                  .operationLimit = 400ms,
                  .unreachablePause = 20ms,
                  .watcherStopWait = 400ms,
                  .unsubscribeLimit = 200ms};
    std::unique_ptr<Central> central;
};

TEST_F(WinrtCentral, StartNamesTheRuntimeClassThatIsMissing) {
    for (const wchar_t* missing :
         {L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher",
          L"Windows.Devices.Bluetooth.BluetoothLEDevice", L"Windows.Security.Cryptography.CryptographicBuffer"}) {
        fakes::Runtime partial;
        partial.missing = {missing};
        auto broken = makeCentral(partial.activation(), timing);
        Status started;
        std::thread([&] { started = broken->start(); }).join();
        const std::string expected =
            utf8(missing, wcslen(missing)) + " indisponible : " + hresultText(REGDB_E_CLASSNOTREG);
        ASSERT_TRUE(started.failed());
        EXPECT_EQ(started.error().message, expected);
        // Later calls give the same reason instead of touching the runtime.
        auto connected = broken->connect(kTreadmill);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().message, expected);
        std::stop_source stop;
        Status scanned = broken->scan([](const Advertisement&) {}, stop.get_token());
        ASSERT_TRUE(scanned.failed());
        EXPECT_EQ(scanned.error().message, expected);
    }
}

TEST_F(WinrtCentral, AThreadAlreadyInTheRuntimeIsAFailure) {
    Status started;
    std::thread([&] {
        MultithreadedApartment earlier;
        started = central->start();
    }).join();
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().message, "Windows Runtime déjà initialisé sur ce fil");
}

TEST_F(WinrtCentral, ScanMergesWhatEachAddressToldAndStopsOnRequest) {
    ASSERT_TRUE(start().ok());
    std::mutex lock;
    std::vector<Advertisement> heard;
    std::stop_source stop;
    Status result = failure("not ended");
    std::thread scanner([&] {
        result = central->scan(
            [&](const Advertisement& a) {
                std::lock_guard guard(lock);
                heard.push_back(a);
            },
            stop.get_token());
    });
    ASSERT_TRUE(eventually([&] { return runtime.watcher->started.load(); }));
    EXPECT_EQ(runtime.watcher->mode, BluetoothLEScanningMode::Active);

    // The advertisement carries the service, the scan response the name; reports come from the
    // runtime's threads.
    std::thread([&] {
        runtime.watcher->report(
            new fakes::ReceivedArgs(0xC1C2C3C4C5C6, -70, L"", {uuid(kService)}, BluetoothAddressType::Random));
        runtime.watcher->report(
            new fakes::ReceivedArgs(0xC1C2C3C4C5C6, -60, L"PITPAT-T01", {}, BluetoothAddressType::Random));
        runtime.watcher->report(
            new fakes::ReceivedArgs(0x001122334455, -50, L"Autre", {}, BluetoothAddressType::Public));
    }).join();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return heard.size() == 3;
    }));
    stop.request_stop();
    scanner.join();

    EXPECT_TRUE(result.ok());
    EXPECT_EQ(runtime.watcher->stopCalls.load(), 1);
    EXPECT_FALSE(runtime.watcher->subscribed());

    EXPECT_EQ(heard[0].address.text(), "C1:C2:C3:C4:C5:C6");
    EXPECT_TRUE(heard[0].address.random);
    EXPECT_EQ(heard[0].localName, "");
    EXPECT_EQ(heard[0].serviceUuids, std::vector<std::string>{kService});
    EXPECT_EQ(heard[0].rssi, -70);
    EXPECT_EQ(heard[1].localName, "PITPAT-T01");
    EXPECT_EQ(heard[1].serviceUuids, std::vector<std::string>{kService});
    EXPECT_EQ(heard[1].rssi, -60);
    EXPECT_EQ(heard[2].address.text(), "00:11:22:33:44:55");
    EXPECT_FALSE(heard[2].address.random);
    EXPECT_EQ(heard[2].localName, "Autre");
}

TEST_F(WinrtCentral, ScanFailuresComeBackAsTheirReason) {
    ASSERT_TRUE(start().ok());
    const HRESULT radioOff = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);

    // Start refused (the radio is off): the error at once, handlers removed.
    runtime.watcher->startResult = radioOff;
    std::stop_source never;
    Status refused = central->scan([](const Advertisement&) {}, never.get_token());
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().message, "démarrage de la recherche : " + hresultText(radioOff));
    EXPECT_FALSE(runtime.watcher->subscribed());

    // The system ends a running scan: its reason.
    runtime.watcher->startResult = S_OK;
    Status ended;
    std::thread scanner([&] { ended = central->scan([](const Advertisement&) {}, never.get_token()); });
    ASSERT_TRUE(eventually([&] { return runtime.watcher->started.load(); }));
    runtime.watcher->raiseStopped(BluetoothError::RadioNotAvailable);
    scanner.join();
    ASSERT_TRUE(ended.failed());
    EXPECT_EQ(ended.error().message, "radio Bluetooth indisponible (éteinte ou absente)");

    // A stop asked before the scan began: nothing starts.
    const int activations = runtime.watcherFactory->activations;
    std::stop_source early;
    early.request_stop();
    EXPECT_TRUE(central->scan([](const Advertisement&) {}, early.get_token()).ok());
    EXPECT_EQ(runtime.watcherFactory->activations, activations);
}

struct Treadmill {
    Ref<fakes::Characteristic> notify = make(new fakes::Characteristic(uuid(kNotify), kPropNotify));
    Ref<fakes::Characteristic> write =
        make(new fakes::Characteristic(uuid(kWrite), kPropWrite | kPropWriteWithoutResponse));
    Ref<fakes::Characteristic> indicate = make(new fakes::Characteristic(uuid(kIndicate), kPropIndicate));
    Ref<fakes::Service> service = make(new fakes::Service(
        uuid(kService), {asInterface<IGattCharacteristic>(notify), asInterface<IGattCharacteristic>(write),
                         asInterface<IGattCharacteristic>(indicate)}));
    Ref<fakes::Service> generic = make(new fakes::Service(uuid(kGeneric), {}));
    Ref<fakes::Device> device =
        make(new fakes::Device({asInterface<IGattDeviceService>(service), asInterface<IGattDeviceService>(generic)}));
};

TEST_F(WinrtCentral, AWholeSessionFromConnectToRelease) {
    Treadmill t;
    t.device->unreachableAnswers = 2;  // out of reach twice, then the link comes up
    runtime.devices->device = t.device;
    ASSERT_TRUE(start().ok());

    auto connected = central->connect(kTreadmill);
    ASSERT_TRUE(connected) << connected.error().message;
    auto& device = **connected;
    EXPECT_EQ(runtime.devices->askedAddress, 0xC1C2C3C4C5C6u);
    EXPECT_EQ(runtime.devices->askedType, BluetoothAddressType::Random);
    EXPECT_EQ(t.device->cacheModes, std::vector<BluetoothCacheMode>(3, BluetoothCacheMode::Uncached));
    EXPECT_TRUE(t.service->session->maintain);

    // The reading that brought the link up is the first discovery; a second one reads afresh.
    auto services = device.discoverServices();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 2u);
    EXPECT_EQ((*services)[0].uuid, kService);
    EXPECT_EQ((*services)[1].uuid, kGeneric);
    EXPECT_EQ(t.device->cacheModes.size(), 3u);
    ASSERT_TRUE(device.discoverServices());
    EXPECT_EQ(t.device->cacheModes.size(), 4u);

    auto characteristics = device.discoverCharacteristics((*services)[0]);
    ASSERT_TRUE(characteristics);
    ASSERT_EQ(characteristics->size(), 3u);
    EXPECT_EQ((*characteristics)[0].uuid, kNotify);
    EXPECT_EQ((*characteristics)[0].properties, kPropNotify);
    EXPECT_EQ((*characteristics)[1].properties, kPropWrite | kPropWriteWithoutResponse);
    EXPECT_EQ(t.service->cacheModes, std::vector<BluetoothCacheMode>{BluetoothCacheMode::Uncached});

    // Notification where offered, else indication; the handler is in place before the write.
    std::mutex lock;
    std::vector<std::vector<std::uint8_t>> values;
    auto keep = [&](std::span<const std::uint8_t> v) {
        std::lock_guard guard(lock);
        values.emplace_back(v.begin(), v.end());
    };
    ASSERT_TRUE(device.subscribe((*characteristics)[0], keep).ok());
    ASSERT_TRUE(device.subscribe((*characteristics)[2], keep).ok());
    ASSERT_EQ(t.notify->descriptorWrites.size(), 1u);
    EXPECT_EQ(t.notify->descriptorWrites[0].value, GattClientCharacteristicConfigurationDescriptorValue::Notify);
    EXPECT_TRUE(t.notify->descriptorWrites[0].handlerAlreadyThere);
    ASSERT_EQ(t.indicate->descriptorWrites.size(), 1u);
    EXPECT_EQ(t.indicate->descriptorWrites[0].value, GattClientCharacteristicConfigurationDescriptorValue::Indicate);

    std::thread([&] {
        t.notify->notify({0x68, 0x01, 0x02});
        t.indicate->notify({0x43});
    }).join();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return values.size() == 2;
    }));
    EXPECT_EQ(values[0], (std::vector<std::uint8_t>{0x68, 0x01, 0x02}));
    EXPECT_EQ(values[1], (std::vector<std::uint8_t>{0x43}));

    const std::vector<std::uint8_t> query{0x6a, 0x05, 0xfd, 0xf8, 0x43};
    EXPECT_TRUE(device.write((*characteristics)[1], query, true).ok());
    EXPECT_TRUE(device.write((*characteristics)[1], query, false).ok());
    ASSERT_EQ(t.write->writes.size(), 2u);
    EXPECT_EQ(t.write->writes[0].bytes, query);
    EXPECT_EQ(t.write->writes[0].option, GattWriteOption::WriteWithResponse);
    EXPECT_EQ(t.write->writes[1].option, GattWriteOption::WriteWithoutResponse);

    EXPECT_TRUE(*device.isConnected());
    t.device->connected = false;
    EXPECT_FALSE(*device.isConnected());
    t.device->connected = true;

    device.disconnect();
    EXPECT_FALSE(t.notify->handler);
    EXPECT_FALSE(t.indicate->handler);
    EXPECT_EQ(t.notify->descriptorWrites.back().value, GattClientCharacteristicConfigurationDescriptorValue::None);
    EXPECT_FALSE(t.service->session->maintain);
    EXPECT_TRUE(t.service->session->closed);
    EXPECT_TRUE(t.service->closed);
    EXPECT_TRUE(t.generic->closed);
    EXPECT_TRUE(t.device->closed);
    EXPECT_FALSE(t.device->statusHandler);
    EXPECT_FALSE(*device.isConnected());

    // Nothing reaches the handler once released.
    t.notify->notify({0x01});
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(lock);
    EXPECT_EQ(values.size(), 2u);
}

TEST_F(WinrtCentral, ConnectFailuresAndTheTimeLimit) {
    ASSERT_TRUE(start().ok());

    // Windows answers "no device" for an address it has never seen.
    auto unknown = central->connect(kTreadmill);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "appareil inconnu de Windows : C1:C2:C3:C4:C5:C6");

    // The lookup never ends: the limit, and the operation is cancelled.
    Treadmill t;
    runtime.devices->device = t.device;
    runtime.devices->mode = fakes::Operation<IBluetoothLEDevice*>::Mode::manual;
    auto began = std::chrono::steady_clock::now();
    auto stuck = central->connect(kTreadmill);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().message, "timeout on Connect");
    EXPECT_TRUE(runtime.devices->lastOperation->cancelled);
    EXPECT_GE(took, timing.connectLimit);
    EXPECT_LT(took, timing.connectLimit + 500ms);

    // Always out of reach: the same limit, and the device is let go.
    runtime.devices->mode = fakes::Operation<IBluetoothLEDevice*>::Mode::immediate;
    t.device->unreachableAnswers = 1'000'000;
    auto unreachable = central->connect(kTreadmill);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message, "timeout on Connect");
    EXPECT_TRUE(t.device->closed);
    EXPECT_FALSE(t.device->statusHandler);
}

TEST_F(WinrtCentral, GattRefusalsAreReportedAndLeaveNothingBehind) {
    Treadmill t;
    runtime.devices->device = t.device;
    ASSERT_TRUE(start().ok());
    auto connected = central->connect(kTreadmill);
    ASSERT_TRUE(connected);
    auto& device = **connected;
    auto services = device.discoverServices();
    auto characteristics = device.discoverCharacteristics((*services)[0]);
    ASSERT_TRUE(characteristics);

    t.notify->descriptorStatus = GattCommunicationStatus::AccessDenied;
    Status subscribed = device.subscribe((*characteristics)[0], [](std::span<const std::uint8_t>) {});
    ASSERT_TRUE(subscribed.failed());
    EXPECT_EQ(subscribed.error().message, "accès refusé");
    EXPECT_FALSE(t.notify->handler);

    t.write->writeStatus = GattCommunicationStatus::Unreachable;
    Status written = device.write((*characteristics)[1], std::vector<std::uint8_t>{0x01}, true);
    ASSERT_TRUE(written.failed());
    EXPECT_EQ(written.error().message, "écriture : appareil injoignable");

    // A service that never answers its characteristics: the limit, then cancellation.
    t.generic->characteristicsMode = fakes::Operation<IGattCharacteristicsResult*>::Mode::manual;
    auto silent = device.discoverCharacteristics((*services)[1]);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message.rfind("délai dépassé", 0), 0u) << silent.error().message;
    EXPECT_TRUE(t.generic->lastOperation->cancelled);

    // Unknown handles, as after a release, are refused rather than dereferenced.
    device.disconnect();
    EXPECT_FALSE(device.discoverCharacteristics((*services)[0]));
    EXPECT_TRUE(device.write((*characteristics)[1], std::vector<std::uint8_t>{0x01}, true).failed());
}

}  // namespace
}  // namespace ambla::ble::winrt

// The BlueZ central against the mock bluetoothd of tests/bluez. These tests need the private
// bus and the mock that scripts/with-mock-bluez starts; anywhere else they are skipped:
//   scripts/with-mock-bluez ctest --test-dir build-bluez -R '^Bluez'
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ble/backends.hpp"
#include "support/eventually.hpp"

// Drives the native BLE backend through its Central and Device interfaces while a second D-Bus
// connection scripts the fake bluetoothd on the same bus. A fixture test starts from a reset
// world, arranges peripherals or a failure, starts a central, and then scans, connects, discovers
// and exchanges values as far as its subject needs. A scan blocks its caller, so it runs on a
// thread of its own; what arrives from other threads is stored under a mutex and awaited by
// polling. Failures are mostly checked by their message text, so rewording one in the backend
// breaks a test here. The last test runs a private bus daemon, because it has to kill the bus
// itself.
extern char** environ;

namespace ambla::ble {
namespace {

using namespace std::chrono_literals;

// UUIDs are compared as plain strings, in the lower-case 128-bit form. The mock may be given short
// or upper-case ones: a service declared as FBA0 is still expected back as this string.
const std::string kPitpatService = "0000fba0-0000-1000-8000-00805f9b34fb";
const std::string kDeerrunService = "0000fff0-0000-1000-8000-00805f9b34fb";
const std::vector<std::uint8_t> kStatusQuery{0x6A, 0x05, 0xFD, 0xF8, 0x43};

// Both variables must be present, whatever their values: a bus address alone does not tell that
// the mock is behind it, and the tests reset and break whatever they talk to.
bool mockBusGiven() {
    return std::getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr && std::getenv("AMBLA_MOCK_BLUEZ") != nullptr;
}

using test::eventually;

// The mock's test controls (org.bluez.Mock), reached under a name of its own so that they
// keep working while org.bluez is gone.
class MockBluez {
public:
    // Connects to the bus that DBUS_SYSTEM_BUS_ADDRESS names at this moment, so a test that wants
    // another bus sets the variable first. An unreachable bus throws sdbus::Error.
    MockBluez()
        : connection_(sdbus::createSystemBusConnection()),
          proxy_(sdbus::createProxy(*connection_, "org.ambla.MockBluez", "/")) {}

    // The C++ argument types decide the D-Bus signature, which is why callers pass std::string
    // objects rather than literals: SetPowered with a string and a bool goes out as "sb". The call
    // waits for the reply, and an error reply is thrown as sdbus::Error.
    template <class... Args>
    void call(const std::string& method, const Args&... args) {
        proxy_->callMethod(method).onInterface(kInterface).withArguments(args...);
    }

    // The options string is either the bare name of a layout, such as "pitpat", or a JSON object
    // that spells out services, address type and whether the device advertises. The RSSI must stay
    // a 16-bit integer, since its type is part of the signature sent.
    void addPeripheral(const std::string& address, const std::string& name, std::int16_t rssi,
                       const std::vector<std::string>& uuids, const std::string& options) {
        std::string path;
        proxy_->callMethod("AddPeripheral")
            .onInterface(kInterface)
            .withArguments(address, name, rssi, uuids, options)
            .storeResultsTo(path);
    }

    struct Write {
        std::string characteristic, type;
        std::vector<std::uint8_t> data;
    };
    std::vector<Write> writes(const std::string& address) {
        // The element type has to mirror the reply, an array of (string, string, byte array)
        // structs; a mismatch makes the read throw. The result keeps the order of the reply, on
        // which the tests rely to tell a first write from a second.
        std::vector<sdbus::Struct<std::string, std::string, std::vector<std::uint8_t>>> raw;
        proxy_->callMethod("GetWrites").onInterface(kInterface).withArguments(address).storeResultsTo(raw);
        std::vector<Write> out;
        for (auto& w : raw) out.push_back({w.get<0>(), w.get<1>(), w.get<2>()});
        return out;
    }

    std::string treadmill(const std::string& address) {
        std::string json;
        proxy_->callMethod("GetTreadmill").onInterface(kInterface).withArguments(address).storeResultsTo(json);
        return json;
    }

    // The tests look only at how many entries there are: one while a scan runs, none once its
    // discovery has been ended.
    std::vector<std::string> discoverySessions() {
        std::vector<std::string> sessions;
        proxy_->callMethod("GetDiscoverySessions").onInterface(kInterface).storeResultsTo(sessions);
        return sessions;
    }

    // The returned flag tells whether the value went out: it is true over a subscribed link and
    // false once the device has been disconnected, which tests use to see the link from the other
    // side.
    bool notify(const std::string& address, const std::string& characteristic, const std::vector<std::uint8_t>& data) {
        bool delivered = false;
        proxy_->callMethod("Notify")
            .onInterface(kInterface)
            .withArguments(address, characteristic, data)
            .storeResultsTo(delivered);
        return delivered;
    }

private:
    static constexpr const char* kInterface = "org.bluez.Mock";
    // Declared before the proxy because the proxy is built on it: members are initialised in this
    // order and destroyed in reverse, so the proxy never outlives its connection.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// A scan on a thread of its own, collecting what it hears until stopped.
class ScanRun {
public:
    // The thread keeps a reference to the central, so the central must outlive this object. The
    // stop token is the jthread's own, which is how request_stop in stop() reaches the blocking
    // scan.
    explicit ScanRun(Central& central) {
        thread_ = std::jthread([this, &central](std::stop_token stop) {
            Status result = central.scan(
                [this](const Advertisement& advertisement) {
                    // The callback runs while the test thread may be reading through heard(), so
                    // both sides take the mutex.
                    std::lock_guard lock(mutex_);
                    heard_.push_back(advertisement);
                },
                stop);
            // The lock is taken only after the scan has returned. Held across the scan, it would
            // deadlock with the callback above, which needs the same mutex for each advertisement.
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
        });
    }
    // A run the test did not stop itself: its outcome is not the test's concern.
    ~ScanRun() { static_cast<void>(stop()); }

    // Joins before locking, since the thread needs the mutex to store its result. It can be called
    // again: a second call finds nothing to join and returns the same outcome, so the destructor
    // is harmless after an explicit stop.
    Status stop() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        return result_.value_or(ok());
    }
    // Becomes true when the scan has returned, without asking it to stop. This is how a test tells
    // a scan that ended by itself from one that it ended.
    bool ended() {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }
    // An empty address selects everything heard. The result is a copy in order of arrival, so the
    // caller can walk it without the lock while the scan goes on adding.
    std::vector<Advertisement> heard(const std::string& address = "") {
        std::lock_guard lock(mutex_);
        std::vector<Advertisement> out;
        for (const auto& a : heard_) {
            if (address.empty() || a.address.text() == address) out.push_back(a);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Advertisement> heard_;
    std::optional<Status> result_;
    // Declared last so that it is destroyed first: the members the thread writes to are still
    // there for as long as it could run.
    std::jthread thread_;
};

class BluezCentralTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once and the test body is not run. TearDown still is, and
        // finds the mock empty.
        if (!mockBusGiven()) GTEST_SKIP() << "needs the mock BlueZ: run under scripts/with-mock-bluez";
        mock_.emplace();
        mock_->call("ResetWorld");
    }
    void TearDown() override {
        // The central goes first, so that it is no longer listening when the world underneath it
        // is rebuilt.
        central_.reset();
        if (mock_) mock_->call("ResetWorld");
    }

    // A further call replaces the earlier central, so the returned reference holds only until the
    // next call or reset. The new one is made before the old one is destroyed. A failed start is
    // recorded without ending the test, because a fatal assertion cannot be used in a function
    // that returns a value.
    Central& started() {
        central_ = makeNativeCentral();
        const Status status = central_->start();
        EXPECT_TRUE(status.ok()) << status.error().message;
        return *central_;
    }

    // Scans until the device is heard, as the link manager does before it connects.
    DeviceAddress discover(const std::string& address) {
        // The scan is stopped before returning, so no discovery runs during the connect that
        // follows. The address handed back is the one heard, with its random flag, and not one
        // parsed from the text.
        ScanRun scan(*central_);
        EXPECT_TRUE(eventually([&] { return !scan.heard(address).empty(); })) << address << " never heard";
        EXPECT_TRUE(scan.stop().ok());
        const auto heard = scan.heard(address);
        return heard.empty() ? DeviceAddress{} : heard.front().address;
    }

    // Gives null when the connection fails, with the reason already recorded. Callers must assert
    // on the pointer before using it.
    std::unique_ptr<Device> connected(const std::string& address) {
        auto device = central_->connect(discover(address));
        EXPECT_TRUE(device) << (device ? "" : device.error().message);
        return device ? std::move(*device) : nullptr;
    }

    std::optional<MockBluez> mock_;
    std::unique_ptr<Central> central_;
};

// ---- Start-up ------------------------------------------------------------------------------

TEST_F(BluezCentralTest, StartUpTellsWhatIsMissing) {
    struct Case {
        const char* what;
        std::function<void(MockBluez&)> arrange;
        std::string text;
    };
    const Case cases[] = {
        {"bluetoothd stopped", [](MockBluez& m) { m.call("Vanish"); },
         "bluetoothd ne tourne pas (le service org.bluez est absent du bus système)"},
        {"no adapter", [](MockBluez& m) { m.call("RemoveAdapter", std::string("hci0")); },
         "aucun adaptateur Bluetooth : BlueZ n'en signale aucun"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(*mock_);
        // A local central is used instead of started(), which would record the expected failure to
        // start as an error.
        auto central = makeNativeCentral();
        const Status status = central->start();
        ASSERT_TRUE(status.failed());
        EXPECT_EQ(status.error().message, c.text);
        // Nothing else works, and says why.
        std::stop_source stop;
        // Nobody ever requests a stop on this token, so the call can only come back because the
        // scan is refused; a scan that really began would block the test here.
        const Status scanned = central->scan([](const Advertisement&) {}, stop.get_token());
        ASSERT_TRUE(scanned.failed());
        EXPECT_EQ(scanned.error().message, c.text);
        // Undoes the case's damage. Without it org.bluez would still be absent in the second case,
        // which would then read the first case's message instead of the one about the adapter.
        mock_->call("ResetWorld");
    }
}

// Uses no fixture and no mock, so it runs anywhere, even where the other tests are skipped.
TEST(BluezCentralNoBus, StartUpWithoutASystemBusSaysSo) {
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv, which may invalidate the pointer that getenv returned. After that the
    // pointer serves only to tell whether the variable was set at all.
    const std::string saved = previous ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ambla-no-bus", 1);
    auto central = makeNativeCentral();
    const Status status = central->start();
    // The environment is put back before the assertions: a fatal one returns immediately and would
    // leave later tests in this process pointed at the dead address.
    if (previous) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    ASSERT_TRUE(status.failed());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The detail in the parentheses is left open.
    EXPECT_EQ(status.error().message.rfind("le bus système D-Bus est injoignable (", 0), 0u) << status.error().message;
}

// ---- Scan ----------------------------------------------------------------------------------

TEST_F(BluezCentralTest, ScanReportsWhatItHearsWithRssiUpdatesAndNotRememberedDevices) {
    mock_->addPeripheral("C4:7C:8D:6A:0F:E1", "PITPAT-T01", -60, {kPitpatService},
                         R"({"services": ["pitpat"], "addressType": "random"})");
    mock_->addPeripheral("AA:00:00:00:00:02", "", -70, {kDeerrunService}, "deerrun");
    // Known to bluetoothd from an earlier day, silent today: not a candidate.
    mock_->addPeripheral("AA:00:00:00:00:03", "PITPAT-OLD", -40, {kPitpatService},
                         R"({"services": ["pitpat"], "remembered": true, "advertising": false})");
    // Known from earlier and advertising again: a candidate once heard.
    mock_->addPeripheral("AA:00:00:00:00:04", "SUPERUN-9", -80, {}, R"({"services": ["superun"], "remembered": true})");
    Central& central = started();

    ScanRun scan(central);
    // Two different RSSI values for one address prove that repeated advertisements are passed on
    // rather than filtered as duplicates. The other two devices are awaited as well, so the checks
    // below can take front() of their lists.
    ASSERT_TRUE(eventually([&] {
        std::set<std::int16_t> strengths;
        for (const auto& a : scan.heard("C4:7C:8D:6A:0F:E1")) strengths.insert(a.rssi);
        return strengths.size() >= 2 && !scan.heard("AA:00:00:00:00:04").empty() &&
               !scan.heard("AA:00:00:00:00:02").empty();
    })) << "duplicates with changing RSSI expected";
    EXPECT_EQ(mock_->discoverySessions().size(), 1u);
    EXPECT_TRUE(scan.stop().ok());

    const auto pitpat = scan.heard("C4:7C:8D:6A:0F:E1").front();
    EXPECT_TRUE(pitpat.address.random);
    EXPECT_EQ(pitpat.localName, "PITPAT-T01");
    EXPECT_EQ(pitpat.serviceUuids, std::vector<std::string>{kPitpatService});
    // The strength varies from one advertisement to the next, so anything from -62 to -58 is
    // accepted.
    EXPECT_NEAR(pitpat.rssi, -60, 2);
    const auto nameless = scan.heard("AA:00:00:00:00:02").front();
    EXPECT_EQ(nameless.localName, "");
    EXPECT_FALSE(nameless.address.random);
    EXPECT_EQ(nameless.serviceUuids, std::vector<std::string>{kDeerrunService});
    EXPECT_EQ(scan.heard("AA:00:00:00:00:04").front().localName, "SUPERUN-9");
    // This absence carries weight because the scan has by now heard the other devices, including
    // the remembered one that does advertise.
    EXPECT_TRUE(scan.heard("AA:00:00:00:00:03").empty());
    // Checked without polling: when stop() has returned, the discovery must already be over.
    EXPECT_TRUE(mock_->discoverySessions().empty()) << "discovery left running";
}

TEST_F(BluezCentralTest, ASecondScanHearsAgainWhatTheFirstOneHeard) {
    mock_->addPeripheral("AA:00:00:00:00:05", "PITPAT-T05", -50, {kPitpatService}, "pitpat");
    Central& central = started();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each round has its own list, so the second cannot pass on what the first one heard. It
        // fails if the central suppresses devices it already reported in an earlier scan.
        ScanRun scan(central);
        EXPECT_TRUE(eventually([&] { return !scan.heard("AA:00:00:00:00:05").empty(); }));
        EXPECT_TRUE(scan.stop().ok());
    }
    EXPECT_TRUE(mock_->discoverySessions().empty());
}

TEST_F(BluezCentralTest, ARefusedScanIsTheScansError) {
    struct Case {
        const char* what;
        std::function<void(MockBluez&)> arrange;
        std::string text;
    };
    const Case cases[] = {
        {"adapter off", [](MockBluez& m) { m.call("SetPowered", std::string("hci0"), false); },
         "l'adaptateur Bluetooth n'est pas prêt (est-il allumé ?) : Resource Not Ready"},
        {"another discovery",
         [](MockBluez& m) {
             // The mock takes an error as "name: message". The name selects the French sentence
             // and the message is appended to it, so "Operation already in progress" reappears at
             // the end of the expected text.
             m.call("FailNextStartDiscovery", std::string("org.bluez.Error.InProgress: Operation already in progress"));
         },
         "une opération du même genre est déjà en cours : Operation already in progress"},
    };
    // One central serves both cases, so the second also shows that a refused scan leaves it
    // usable.
    Central& central = started();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(*mock_);
        ScanRun scan(central);
        ASSERT_TRUE(eventually([&] { return scan.ended(); })) << "a refused scan must return by itself";
        // The scan has already ended, so this only joins the thread and fetches the stored error.
        const Status status = scan.stop();
        ASSERT_TRUE(status.failed());
        EXPECT_EQ(status.error().message, c.text);
        EXPECT_TRUE(mock_->discoverySessions().empty());
        // Needed after the first case, which switched the adapter off; after the second it changes
        // nothing.
        mock_->call("SetPowered", std::string("hci0"), true);
    }
}

TEST_F(BluezCentralTest, AScanThatThePlatformEndsReturnsWhy) {
    struct Case {
        const char* what;
        std::function<void(MockBluez&)> arrange;
        std::string text;
    };
    const Case cases[] = {
        {"adapter switched off", [](MockBluez& m) { m.call("SetPowered", std::string("hci0"), false); },
         "l'adaptateur Bluetooth a été éteint"},
        {"bluetoothd stopped", [](MockBluez& m) { m.call("Vanish"); }, "bluetoothd s'est arrêté"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh central. The previous ScanRun was destroyed at the end of its
        // iteration, before the central it refers to is replaced here.
        Central& central = started();
        ScanRun scan(central);
        // The discovery must be running before the failure is arranged. Any earlier, the case
        // could turn into a scan refused at its start, which has different messages.
        ASSERT_TRUE(eventually([&] { return mock_->discoverySessions().size() == 1; }));
        c.arrange(*mock_);
        ASSERT_TRUE(eventually([&] { return scan.ended(); }));
        const Status status = scan.stop();
        ASSERT_TRUE(status.failed());
        EXPECT_EQ(status.error().message, c.text);
        mock_->call("ResetWorld");
    }
}

TEST_F(BluezCentralTest, AStopAskedBeforeTheScanStartsNothing) {
    Central& central = started();
    std::stop_source stop;
    stop.request_stop();
    // Runs on the test's own thread, since a stop that is already requested must make it return by
    // itself. Being stopped counts as success, not as an error.
    EXPECT_TRUE(central.scan([](const Advertisement&) {}, stop.get_token()).ok());
    EXPECT_TRUE(mock_->discoverySessions().empty());
}

TEST_F(BluezCentralTest, DestroyingTheCentralMidScanLeavesNoDiscoveryRunning) {
    // The scan's thread outlives nothing here: the central ends the discovery itself,
    // without waiting for bluetoothd to notice that its client left.
    mock_->addPeripheral("AA:00:00:00:00:06", "PITPAT-T06", -50, {kPitpatService}, "pitpat");
    Central& central = started();
    {
        ScanRun scan(central);
        ASSERT_TRUE(eventually([&] { return !scan.heard("AA:00:00:00:00:06").empty(); }));
        EXPECT_TRUE(scan.stop().ok());
    }
    EXPECT_TRUE(mock_->discoverySessions().empty());
}

// ---- Connection and GATT -------------------------------------------------------------------

TEST_F(BluezCentralTest, ServicesAndCharacteristicsComeInHandleOrderWithTheirPropertyBits) {
    // Declared out of handle order: bluetoothd's object order is not the device's.
    mock_->addPeripheral("AA:00:00:00:00:10", "DEERRUN-X", -50, {kDeerrunService}, R"({"services": [
        {"uuid": "fff0", "handle": 48, "characteristics": [
            {"uuid": "fff2", "flags": ["write"], "handle": 56},
            {"uuid": "fff1", "flags": ["read", "notify"], "handle": 50}]},
        {"uuid": "FBA0", "handle": 16, "characteristics": [
            {"uuid": "fba2", "flags": ["notify", "indicate"], "handle": 20},
            {"uuid": "fba1", "flags": ["write-without-response", "write"], "handle": 17}]}]})");
    started();
    auto device = connected("AA:00:00:00:00:10");
    ASSERT_TRUE(device);

    const auto services = device->discoverServices();
    ASSERT_TRUE(services) << services.error().message;
    ASSERT_EQ(services->size(), 2u);
    EXPECT_EQ((*services)[0].uuid, kPitpatService);
    EXPECT_EQ((*services)[1].uuid, kDeerrunService);

    struct Expected {
        std::string uuid;
        std::uint32_t properties;
    };
    // Rows follow the handles, not the declaration: service 16 comes first with characteristics 17
    // and 20, then service 48 with 50 and 56. The bare 0x02 is the bit for the "read" flag.
    const std::vector<std::vector<Expected>> expected{
        {{"0000fba1-0000-1000-8000-00805f9b34fb", kPropWriteWithoutResponse | kPropWrite},
         {"0000fba2-0000-1000-8000-00805f9b34fb", kPropNotify | kPropIndicate}},
        {{"0000fff1-0000-1000-8000-00805f9b34fb", 0x02 | kPropNotify},
         {"0000fff2-0000-1000-8000-00805f9b34fb", kPropWrite}},
    };
    for (std::size_t i = 0; i < services->size(); ++i) {
        const auto characteristics = device->discoverCharacteristics((*services)[i]);
        ASSERT_TRUE(characteristics) << characteristics.error().message;
        ASSERT_EQ(characteristics->size(), expected[i].size());
        for (std::size_t j = 0; j < expected[i].size(); ++j) {
            EXPECT_EQ((*characteristics)[j].uuid, expected[i][j].uuid);
            EXPECT_EQ((*characteristics)[j].properties, expected[i][j].properties);
        }
    }
    const auto connectedNow = device->isConnected();
    ASSERT_TRUE(connectedNow);
    EXPECT_TRUE(*connectedNow);
}

TEST_F(BluezCentralTest, ADeviceWithoutServicesIsNotAnError) {
    mock_->addPeripheral("AA:00:00:00:00:11", "PITPAT-EMPTY", -50, {}, R"({"services": []})");
    started();
    auto device = connected("AA:00:00:00:00:11");
    ASSERT_TRUE(device);
    // The result has two levels: it holds a value, so discovery succeeded, and that value is an
    // empty list.
    const auto services = device->discoverServices();
    ASSERT_TRUE(services) << services.error().message;
    EXPECT_TRUE(services->empty());
}

TEST_F(BluezCentralTest, ConnectFailuresReadAsThePlatformsReason) {
    struct Case {
        const char* what;
        std::string failure;
        std::string text;
    };
    const Case cases[] = {
        {"aborted", "org.bluez.Error.Failed: le-connection-abort-by-local",
         "échec signalé par BlueZ : le-connection-abort-by-local"},
        {"refused", "org.bluez.Error.ConnectionAttemptFailed: Page Timeout",
         "la tentative de connexion a échoué : Page Timeout"},
    };
    mock_->addPeripheral("AA:00:00:00:00:20", "PITPAT-T20", -50, {kPitpatService}, "pitpat");
    started();
    // Heard once and reused for every attempt below: a failed connect does not call for another
    // scan.
    const DeviceAddress address = discover("AA:00:00:00:00:20");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure applies to the next attempt only, so it is armed again for each case and the
        // connect after the loop meets none.
        mock_->call("FailNextConnect", std::string("AA:00:00:00:00:20"), c.failure);
        auto device = central_->connect(address);
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().message, c.text);
    }
    // Nothing stays broken: the next attempt goes through.
    EXPECT_TRUE(central_->connect(address));
}

TEST_F(BluezCentralTest, AConnectionThatNeverComesUpTimesOutAfterTenSecondsAndIsCancelled) {
    mock_->addPeripheral("AA:00:00:00:00:21", "PITPAT-T21", -50, {kPitpatService}, "pitpat");
    started();
    const DeviceAddress address = discover("AA:00:00:00:00:21");
    // "hang" is not an error name: it leaves the Connect call pending, so only the central's own
    // time limit can end it. The test therefore really takes about ten seconds.
    mock_->call("FailNextConnect", std::string("AA:00:00:00:00:21"), std::string("hang"));
    const auto before = std::chrono::steady_clock::now();
    auto device = central_->connect(address);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message, "timeout on Connect");
    // One second of slack below the ten-second limit, so timer rounding does not matter. The check
    // catches a connect that gives up early, not one that is late.
    EXPECT_GE(took, 9s);
    // bluetoothd was told to give up; a new attempt is not refused as "in progress".
    auto again = central_->connect(address);
    EXPECT_TRUE(again) << (again ? "" : again.error().message);
}

TEST_F(BluezCentralTest, AnAddressBluezDoesNotKnowCannotBeConnected) {
    Central& central = started();
    DeviceAddress address;
    // The first byte is the leftmost pair of the printed form, so these six read AA:00:00:00:00:99
    // in the message below.
    address.bytes = {0xAA, 0, 0, 0, 0, 0x99};
    auto device = central.connect(address);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message, "BlueZ ne connaît pas l'appareil AA:00:00:00:00:99");
}

// ---- Notifications and writes --------------------------------------------------------------

struct Values {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> received;
    // The handler keeps a pointer to this object, which must therefore stay alive and in place for
    // as long as values can arrive.
    ValueHandler handler() {
        return [this](std::span<const std::uint8_t> bytes) {
            std::lock_guard lock(mutex);
            // The span only borrows the bytes, so they are copied before the handler returns.
            received.emplace_back(bytes.begin(), bytes.end());
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    std::vector<std::uint8_t> last() {
        std::lock_guard lock(mutex);
        // Empty before the first value, so take its first byte only after count() has grown.
        return received.empty() ? std::vector<std::uint8_t>{} : received.back();
    }
};

// The two characteristics of a connected device's first service, by property.
struct Pair {
    GattCharacteristic notify, write;
};
Pair pairOf(Device& device) {
    const auto services = device.discoverServices();
    EXPECT_TRUE(services && !services->empty());
    const auto characteristics = device.discoverCharacteristics(services->front());
    EXPECT_TRUE(characteristics);
    Pair pair;
    for (const auto& c : *characteristics) {
        // Either bit of a group is enough. If several characteristics match, the last one wins,
        // and one that carries bits of both groups fills both fields.
        if (c.properties & (kPropNotify | kPropIndicate)) pair.notify = c;
        if (c.properties & (kPropWrite | kPropWriteWithoutResponse)) pair.write = c;
    }
    return pair;
}

TEST_F(BluezCentralTest, TheTreadmillAnswersWritesThroughNotifications) {
    struct Case {
        const char* layout;
        std::vector<std::uint8_t> query;
        std::uint8_t firstByte;  // of the answer: bare frame or envelope
        std::size_t answerSize;
    };
    // The second query is the five bytes of kStatusQuery with four more in front, and its answer
    // is four bytes longer too: 56 against 52.
    const Case cases[] = {
        {"pitpat", kStatusQuery, 0x68, 52},
        {"superun", {0x4D, 0x00, 0x07, 0x05, 0x6A, 0x05, 0xFD, 0xF8, 0x43}, 0x4D, 56},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // The counter gives each layout its own address, ending in 30 and then 31, so the writes
        // recorded for one case do not mix with the other's.
        const std::string address = "AA:00:00:00:00:3" + std::to_string(n++);
        mock_->addPeripheral(address, "TREADMILL", -50, {}, c.layout);
        started();
        auto device = connected(address);
        ASSERT_TRUE(device);
        const Pair pair = pairOf(*device);
        Values values;
        ASSERT_TRUE(device->subscribe(pair.notify, values.handler()).ok());

        // The order matters for the checks after the loop: the write without response comes first
        // and is recorded as "command", the one with response second and as "request".
        for (const bool withResponse : {false, true}) {
            // Read before the write, because the answer may arrive before write() returns. A count
            // taken afterwards could already include it, and the wait would never end well.
            const std::size_t before = values.count();
            ASSERT_TRUE(device->write(pair.write, c.query, withResponse).ok());
            ASSERT_TRUE(eventually([&] { return values.count() > before; }));
            EXPECT_EQ(values.last().size(), c.answerSize);
            EXPECT_EQ(values.last().front(), c.firstByte);
        }
        const auto writes = mock_->writes(address);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].type, "command");
        EXPECT_EQ(writes[1].type, "request");
        EXPECT_EQ(writes[0].data, c.query);

        // Any value the device sends arrives, byte for byte.
        const std::vector<std::uint8_t> odd{0x01, 0x02, 0x03, 0x04, 0x05};
        ASSERT_TRUE(mock_->notify(address, pair.notify.uuid, odd));
        ASSERT_TRUE(eventually([&] { return values.last() == odd; }));

        device->disconnect();
        const std::size_t after = values.count();
        EXPECT_FALSE(mock_->notify(address, pair.notify.uuid, odd)) << "the link should be closed";
        // Something that must not happen cannot be awaited, so a fixed pause gives a late value
        // time to show up before the counts are compared.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(values.count(), after);
        const auto stillConnected = device->isConnected();
        ASSERT_TRUE(stillConnected);
        EXPECT_FALSE(*stillConnected);
        // The device is still in scope here and is destroyed after its central, so a Device has to
        // cope with outliving the Central that made it.
        central_.reset();
    }
}

TEST_F(BluezCentralTest, AWriteOfTheWrongTypeIsRefusedWithBluezsWords) {
    // The v1910 write characteristic takes requests only.
    mock_->addPeripheral("AA:00:00:00:00:40", "PITPAT-1910", -50, {}, "v1910");
    started();
    auto device = connected("AA:00:00:00:00:40");
    ASSERT_TRUE(device);
    const Pair pair = pairOf(*device);
    // An exact comparison, not a bit test: it makes sure that the write-without-response bit is
    // absent, which the refusal below depends on.
    EXPECT_EQ(pair.write.properties, kPropWrite);
    const Status refused = device->write(pair.write, kStatusQuery, false);
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().message, "opération refusée par l'appareil : Write not permitted");
    EXPECT_TRUE(device->write(pair.write, kStatusQuery, true).ok());
}

TEST_F(BluezCentralTest, ARefusedSubscriptionIsReported) {
    mock_->addPeripheral("AA:00:00:00:00:41", "PITPAT-T41", -50, {kPitpatService}, "pitpat");
    started();
    auto device = connected("AA:00:00:00:00:41");
    ASSERT_TRUE(device);
    const Pair pair = pairOf(*device);
    // Armed after the connection and discovery, so that only the subscription meets the error.
    mock_->call("FailStartNotify", std::string("AA:00:00:00:00:41"),
                std::string("org.bluez.Error.NotPermitted: Notify not permitted"));
    Values values;
    const Status refused = device->subscribe(pair.notify, values.handler());
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().message, "opération refusée par l'appareil : Notify not permitted");
}

TEST_F(BluezCentralTest, ALinkThatTheDeviceDropsIsSeenByTheConnectedTest) {
    mock_->addPeripheral("AA:00:00:00:00:42", "PITPAT-T42", -50, {kPitpatService}, "pitpat");
    started();
    auto device = connected("AA:00:00:00:00:42");
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->discoverServices());
    mock_->call("DropConnection", std::string("AA:00:00:00:00:42"));
    // The drop reaches the central as a later event, hence the polling. Both parts are needed: the
    // query must succeed and answer false, as an error would not show that the link was seen to
    // close.
    EXPECT_TRUE(eventually([&] {
        const auto alive = device->isConnected();
        return alive && !*alive;
    }));
}

TEST_F(BluezCentralTest, BluetoothdVanishingMidSessionBecomesErrorsNotACrash) {
    mock_->addPeripheral("AA:00:00:00:00:43", "PITPAT-T43", -50, {kPitpatService}, "pitpat");
    started();
    auto device = connected("AA:00:00:00:00:43");
    ASSERT_TRUE(device);
    const Pair pair = pairOf(*device);
    Values values;
    ASSERT_TRUE(device->subscribe(pair.notify, values.handler()).ok());

    mock_->call("Vanish");
    const std::string gone = "bluetoothd ne tourne pas (le service org.bluez est absent du bus système)";
    // The outer result is tested here: with bluetoothd gone the answer is an error, not a plain
    // "not connected".
    const auto alive = device->isConnected();
    ASSERT_FALSE(alive);
    EXPECT_EQ(alive.error().message, gone);
    const Status written = device->write(pair.write, kStatusQuery, false);
    ASSERT_TRUE(written.failed());
    EXPECT_EQ(written.error().message, gone);
    // Nothing is left to disconnect from, but the call must still return quietly.
    device->disconnect();

    // bluetoothd is back: the same central finds and connects the treadmill again.
    mock_->call("Restore");
    // Goes through discover() on the same central, so both scanning and connecting have to recover
    // without a new start().
    auto again = connected("AA:00:00:00:00:43");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->discoverServices());
}

// ---- The system bus itself going away -------------------------------------------------------

// A bus daemon and a mock of this test's own, so that killing the bus harms no other test.
class OwnBus {
public:
    OwnBus() {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("ambla-own-bus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::ifstream in(std::string(AMBLA_SOURCE_DIR) + "/tests/bluez/system-bus.conf");
        std::stringstream text;
        text << in.rdbuf();
        std::string config = text.str();
        // Replaces each marker with the socket path; 8 is the length of "@SOCKET@". The search
        // starts over every time and ends because the path does not contain the marker itself.
        for (auto at = config.find("@SOCKET@"); at != std::string::npos; at = config.find("@SOCKET@")) {
            config.replace(at, 8, (dir_ / "socket").string());
        }
        // The stream is a temporary, closed at the end of this statement, so the whole
        // configuration is on disk before the daemon starts.
        std::ofstream(dir_ / "bus.conf") << config;
        // With --nofork the daemon stays the process that was spawned, so the stored pid is the
        // one to kill. --print-address=1 writes the bus address to its standard output, which goes
        // to bus.out.
        busPid_ =
            spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"},
                  dir_ / "bus.out");
        // A non-empty file means that the daemon has printed its address. If that never happens
        // the address stays empty, and the test asserts on it.
        eventually([&] {
            return std::filesystem::exists(dir_ / "bus.out") && std::filesystem::file_size(dir_ / "bus.out") > 0;
        });
        std::ifstream out(dir_ / "bus.out");
        std::getline(out, address_);
    }
    ~OwnBus() {
        for (pid_t pid : {mockPid_, busPid_}) stop(pid);
        // The overload with an error code does not throw, as befits a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::string& address() const { return address_; }

    // The child inherits the environment, so DBUS_SYSTEM_BUS_ADDRESS must already name this bus.
    // It returns without waiting for the mock to be ready.
    void startMock() {
        mockPid_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "-t",
                          std::string(AMBLA_SOURCE_DIR) + "/tests/bluez/mock_bluez.py"},
                         dir_ / "mock.log");
    }

    void killBus() {
        stop(busPid_);
        // Forgets the pid, which the system may give to another process, so that the destructor
        // does not kill it a second time.
        busPid_ = -1;
    }

private:
    static pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Must follow the line above: standard error is made a copy of descriptor 1, which by then
        // is the output file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The pointers borrow from argv, which outlives the spawn call, and the list has to end
        // with a null pointer.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        // Looks the program up in PATH, as "dbus-daemon" needs. It returns the error number
        // directly, and any failure becomes pid -1, which stop() ignores.
        const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return failed ? -1 : pid;
    }
    static void stop(pid_t pid) {
        // Guards more than a failed spawn: kill() with 0 signals the caller's whole process group
        // and with -1 every process it may signal. Waiting after the kill means the process is
        // really gone when this returns.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    std::filesystem::path dir_;
    std::string address_;
    pid_t busPid_ = -1;
    pid_t mockPid_ = -1;
};

TEST(BluezCentralOwnBus, TheSystemBusDyingMidSessionBecomesErrorsNotAnAbort) {
    if (!mockBusGiven()) GTEST_SKIP() << "needs the mock BlueZ: run under scripts/with-mock-bluez";
    // Relies on the check above: building a string from a null pointer would be undefined, and
    // mockBusGiven() has just shown that the variable is set.
    const std::string saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    OwnBus bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    bus.startMock();
    {
        std::optional<MockBluez> mock;
        // The mock needs time to start and claim its name, so connecting and the first call are
        // tried until neither throws. A failed attempt drops its connection and the next one
        // begins anew.
        ASSERT_TRUE(eventually([&] {
            try {
                mock.emplace();
                mock->call("ResetWorld");
                return true;
            } catch (const sdbus::Error&) {
                mock.reset();
                return false;
            }
        }));
        mock->addPeripheral("AA:00:00:00:00:50", "PITPAT-T50", -50, {kPitpatService}, "pitpat");
        auto central = makeNativeCentral();
        ASSERT_TRUE(central->start().ok());
        DeviceAddress address;
        {
            // The scan has a block of its own so that its thread is finished before the connection
            // is made; the address is copied out to outlast it.
            ScanRun scan(*central);
            ASSERT_TRUE(eventually([&] { return !scan.heard("AA:00:00:00:00:50").empty(); }));
            EXPECT_TRUE(scan.stop().ok());
            address = scan.heard("AA:00:00:00:00:50").front().address;
        }
        auto device = central->connect(address);
        ASSERT_TRUE(device);
        const Pair pair = pairOf(**device);
        Values values;
        ASSERT_TRUE((*device)->subscribe(pair.notify, values.handler()).ok());
        // The test's own connection is closed while the bus still lives, leaving the central's as
        // the one that has to survive the kill.
        mock.reset();

        bus.killBus();
        const auto alive = (*device)->isConnected();
        ASSERT_FALSE(alive);
        EXPECT_EQ(alive.error().message.rfind("connexion au bus système perdue", 0), 0u) << alive.error().message;
        EXPECT_TRUE((*device)->write(pair.write, kStatusQuery, false).failed());
        std::stop_source stop;
        // The token is never stopped, so returning at all shows that the scan noticed the lost
        // bus.
        EXPECT_TRUE(central->scan([](const Advertisement&) {}, stop.get_token()).failed());
        (*device)->disconnect();
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace ambla::ble

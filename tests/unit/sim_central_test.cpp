// The simulated central as the link manager sees it: scans, connections, GATT, notifications
// and every fault knob, on short timings so that nothing waits long.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ble/backends.hpp"
#include "ble/caller_deliveries.hpp"
#include "pad/action.hpp"
#include "pad/frames.hpp"
#include "pad/status.hpp"
#include "sim_test_frames.hpp"
#include "ble/sim/sim_central.hpp"
#include "support/eventually.hpp"

namespace ambla::ble::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Written bare to the pitpat layout, or wrapped by pad::envelope for the enveloped one, this query
// brings back one 52-byte status frame from an idle belt.
const Bytes kQuery{0x6A, 0x05, 0xFD, 0xF8, 0x43};

// The first value is the connect time limit, which the connection tests lean on: a 150ms delay
// must fit under 300ms and a 400ms delay must not. The third sets the pace of a running belt's own
// notifications, and the tests that race against deliveries pass a shorter one.
const SimTiming kFast{300ms, 20ms, 100ms};

using test::eventually;

// Long enough for several advertising intervals and notification periods to pass.
void letTimePass() {
    // With kFast this covers two of the 100ms periods and a dozen of the 20ms ones, so a count
    // that has not moved afterwards means silence and not bad luck.
    std::this_thread::sleep_for(250ms);
}

// Builds a central from scenario JSON and starts it, so a test can scan or connect at once. The
// checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
// returning a pointer cannot do.
std::unique_ptr<Central> started(const std::string& json, SimTiming timing = kFast) {
    auto scenario = parseScenario(json, "test.json");
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // scenario that parsed.
    EXPECT_TRUE(scenario) << scenario.error().message;
    // After a parse failure an empty scenario stands in: the test is already marked failed, and
    // the helper still returns a central instead of dereferencing a missing value.
    auto central = makeSimulatedCentral(scenario ? *scenario : Scenario{}, timing);
    EXPECT_TRUE(central->start().ok());
    return central;
}

// Reads six two-digit hex groups, each three characters after the last: for "F4:7A:1C:3E:92:01", i
// = 1 takes the text at offset 3, "7A", and stores 0x7A in bytes[1]. Text that is too short or not
// hex throws from substr or stoul.
DeviceAddress address(const std::string& text) {
    DeviceAddress parsed;
    for (std::size_t i = 0; i < 6; ++i)
        parsed.bytes[i] = static_cast<std::uint8_t>(std::stoul(text.substr(i * 3, 2), nullptr, 16));
    // Scenario peripherals with no addressType are reached as random addresses, so this is the
    // default here. A test that wants a public address clears the flag itself, since the type
    // takes part in matching.
    parsed.random = true;
    return parsed;
}

using testing::action;

// One scan on a thread of its own, as the link manager runs it, recording what it hears.
class ScanRecorder {
public:
    // The start time is taken before the thread exists, so an interval measured from it can only
    // be longer than the true time since the scan began. That keeps lower bounds such as "at least
    // 300ms" valid on a slow machine.
    explicit ScanRecorder(Central& central) : startedAt_(std::chrono::steady_clock::now()) {
        thread_ = std::jthread([this, &central](std::stop_token stop) {
            // scan() blocks for as long as the scan lasts, so it runs without mu_ held; record()
            // takes that lock for each report and would otherwise deadlock.
            auto result = central.scan([this](const Advertisement& heard) { record(heard); }, stop);
            std::lock_guard lock(mu_);
            // The result and the finished flag change under one lock, so whoever sees finished()
            // return true also reads the final result.
            result_ = std::move(result);
            finished_ = true;
        });
    }

    // Stops the scan and waits for it to return.
    Status stop() {
        // Call this once per recorder: a second join on the same thread would throw. It also works
        // on a scan that ended by itself, where the stop request has no effect and the join
        // returns promptly.
        thread_.request_stop();
        thread_.join();
        // No lock is needed here, because the join has already put everything the scan thread
        // wrote before this read.
        return result_;
    }

    bool finished() {
        std::lock_guard lock(mu_);
        return finished_;
    }
    // Until finished() is true this is only the default Status, so wait for that before drawing
    // conclusions from it.
    Status result() {
        std::lock_guard lock(mu_);
        return result_;
    }
    // Returns copies, so the caller can go through them while the scan thread keeps adding
    // reports. "*" selects everything; an empty name selects only the reports that carried no
    // name.
    std::vector<Advertisement> heard(const std::string& name = "*") {
        std::lock_guard lock(mu_);
        std::vector<Advertisement> matching;
        for (const auto& [at, advertisement] : heard_) {
            if (name == "*" || advertisement.localName == name) matching.push_back(advertisement);
        }
        return matching;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return heard_.size();
    }
    // Time from the start of the scan to the first report of this address.
    std::optional<std::chrono::steady_clock::duration> firstHeard(const DeviceAddress& from) {
        std::lock_guard lock(mu_);
        for (const auto& [at, advertisement] : heard_) {
            if (advertisement.address == from) return at - startedAt_;
        }
        return std::nullopt;
    }

private:
    void record(const Advertisement& heard) {
        std::lock_guard lock(mu_);
        heard_.emplace_back(std::chrono::steady_clock::now(), heard);
    }

    // Declared before the thread and never changed, so both threads may read it without the lock.
    const std::chrono::steady_clock::time_point startedAt_;
    std::mutex mu_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, Advertisement>> heard_;
    Status result_;
    bool finished_ = false;
    // Declared last so that it is destroyed first: the jthread destructor requests a stop and
    // joins while the mutex, the list and the result that the scan thread uses still exist. Moving
    // it up would let the thread touch destroyed members when a test leaves early on a failed
    // ASSERT.
    std::jthread thread_;
};

// Values received from one subscription.
class Received {
public:
    // Makes the callback to hand to subscribe(). Deliveries may come on another thread than the
    // test's, hence the lock shared with count() and at().
    ValueHandler handler() {
        return [this](std::span<const std::uint8_t> value) {
            std::lock_guard lock(mu_);
            // The span only borrows the bytes for the duration of the call, so they are copied.
            values_.emplace_back(value.begin(), value.end());
        };
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return values_.size();
    }
    Bytes at(std::size_t index) {
        std::lock_guard lock(mu_);
        // vector::at throws on an index that has not arrived yet, so a test that reads too early
        // fails visibly instead of reading outside the list.
        return values_.at(index);
    }

private:
    std::mutex mu_;
    std::vector<Bytes> values_;
};

// A connected device with its discovered layout, looked up by UUID.
struct Connection {
    std::unique_ptr<Device> device;
    std::vector<GattService> services;
    std::vector<std::vector<GattCharacteristic>> characteristics;

    // Takes the start of a full lower-case UUID, such as "0000fba2", and returns the first match
    // in service order. The comparison is case-sensitive.
    GattCharacteristic characteristic(const std::string& uuidStart) const {
        for (const auto& list : characteristics) {
            for (const auto& c : list) {
                // Searching backwards from position 0 can only match at the very start, so this is
                // a prefix test that does not scan the rest of the string.
                if (c.uuid.rfind(uuidStart, 0) == 0) return c;
            }
        }
        // The failure is recorded and a default characteristic returned, so the calls that follow
        // still run and may add failures of their own.
        ADD_FAILURE() << "no characteristic " << uuidStart;
        return {};
    }
};

// Connects, then walks every service once to fill the lists. When the connection fails, the
// failure is recorded and the device stays null. When service discovery fails, the device is set
// but the lists stay empty, and the later lookup by UUID is what fails the test.
Connection connectTo(Central& central, const std::string& addressText) {
    Connection connection;
    auto device = central.connect(address(addressText));
    if (!device) {
        ADD_FAILURE() << device.error().message;
        return connection;
    }
    connection.device = std::move(*device);
    auto services = connection.device->discoverServices();
    if (!services) return connection;
    connection.services = *services;
    for (const auto& service : connection.services) {
        auto list = connection.device->discoverCharacteristics(service);
        // A service whose discovery failed gets an empty list instead of being skipped, or the
        // later entries would no longer line up with their services.
        connection.characteristics.push_back(list ? *list : std::vector<GattCharacteristic>{});
    }
    return connection;
}

// Two peripherals with different framing: the first takes bare frames, the second expects them in
// an envelope. The second also serves as a clock: hearing it several times proves that enough time
// went by for the first one to have been heard.
constexpr const char* kPitpat = R"({"peripherals": [
    {"name": "PITPAT-T01", "address": "F4:7A:1C:3E:92:01", "rssi": -70, "layout": "pitpat"},
    {"name": "SUPERUN-S1", "address": "F4:7A:1C:3E:92:02", "rssi": -55, "layout": "superun"}]})";

// ---- scanning ---------------------------------------------------------------------------

TEST(SimScan, ReportsEveryAdvertiserRepeatedlyUntilStopped) {
    auto central = started(kPitpat);
    ScanRecorder scan(*central);
    // Three reports of each show that a scan repeats advertisers instead of reporting them once.
    ASSERT_TRUE(
        eventually([&] { return scan.heard("PITPAT-T01").size() >= 3 && scan.heard("SUPERUN-S1").size() >= 3; }));
    // Checked before the stop, so the good result below comes from the request and not from a scan
    // that ended early.
    EXPECT_FALSE(scan.finished());
    EXPECT_TRUE(scan.stop().ok());

    const auto pitpat = scan.heard("PITPAT-T01").front();
    EXPECT_EQ(pitpat.address.text(), "F4:7A:1C:3E:92:01");
    EXPECT_EQ(pitpat.rssi, -70);
    EXPECT_THAT(pitpat.serviceUuids, ElementsAre("0000fba0-0000-1000-8000-00805f9b34fb"));
    EXPECT_THAT(scan.heard("SUPERUN-S1").front().serviceUuids, ElementsAre("0000ffff-0000-1000-8000-00805f9b34fb"));

    // Once scan() has returned, its callback must not run again. The count is taken after the join
    // and compared after several advertising intervals.
    const auto afterReturn = scan.count();
    letTimePass();
    EXPECT_EQ(scan.count(), afterReturn);
}

TEST(SimScan, AStopRequestedBeforeTheCallEndsTheScanAtOnce) {
    auto central = started(kPitpat);
    std::stop_source stop;
    stop.request_stop();
    std::atomic<int> reports = 0;
    // The scan runs on the test's own thread with a stop already requested. If the request were
    // noticed only when it changes during a scan, this call would not return.
    EXPECT_TRUE(central->scan([&](const Advertisement&) { ++reports; }, stop.get_token()).ok());
    EXPECT_EQ(reports, 0);
}

TEST(SimScan, TheScanFaultRefusesEveryScanAtOnce) {
    auto central =
        started(R"({"scanError": "Operation already in progress", "peripherals": [{"name": "PITPAT-T01"}]})");
    std::atomic<int> reports = 0;
    // The second attempt shows that the fault is lasting and not used up by the first scan.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A default stop_token can never be stopped, so the call returns only because the scan is
        // refused.
        const auto result = central->scan([&](const Advertisement&) { ++reports; }, std::stop_token{});
        ASSERT_TRUE(result.failed());
        EXPECT_EQ(result.error().message, "Operation already in progress");
    }
    EXPECT_EQ(reports, 0);
}

TEST(SimScan, ALateScanFaultEndsTheScanAfterItsReports) {
    auto central = started(R"({"scanError": "Connection timed out", "scanErrorAfterMs": 200,
                               "peripherals": [{"name": "PITPAT-T01"}]})");
    ScanRecorder scan(*central);
    // Nobody asks this scan to stop; it finishes through the fault alone, 200ms in, after time for
    // several reports.
    ASSERT_TRUE(eventually([&] { return scan.finished(); }));
    ASSERT_TRUE(scan.result().failed());
    EXPECT_EQ(scan.result().error().message, "Connection timed out");
    EXPECT_FALSE(scan.heard("PITPAT-T01").empty());

    // Stopped before the fault, the scan ends normally.
    auto stoppedFirst = started(R"({"scanError": "Connection timed out", "scanErrorAfterMs": 60000,
                                    "peripherals": [{"name": "PITPAT-T01"}]})");
    ScanRecorder early(*stoppedFirst);
    ASSERT_TRUE(eventually([&] { return early.count() > 0; }));
    EXPECT_TRUE(early.stop().ok());
}

TEST(SimScan, OneScanRunsAtATimeAndTheNextStartsOnceItEnded) {
    auto central = started(kPitpat);
    ScanRecorder first(*central);
    // The first report proves that the scan is really running on its thread. Without this wait the
    // scan below could win the race and be the one accepted.
    ASSERT_TRUE(eventually([&] { return first.count() > 0; }));
    // This call must be refused at once: its token cannot be stopped, so an accepted scan would
    // block the test.
    const auto refused = central->scan([](const Advertisement&) {}, std::stop_token{});
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().message, "Operation already in progress");
    EXPECT_TRUE(first.stop().ok());

    // stop() has joined the first scan's thread by now, so the central has seen that scan return
    // before this one begins.
    ScanRecorder second(*central);
    EXPECT_TRUE(eventually([&] { return second.count() > 0; }));
    EXPECT_TRUE(second.stop().ok());
}

TEST(SimScan, ALateAdvertiserIsHeardOnlyAfterItsDelayInEachScan) {
    auto central = started(R"({"peripherals": [
        {"name": "PITPAT-EARLY", "address": "F4:7A:1C:3E:92:01"},
        {"name": "PITPAT-LATE", "address": "F4:7A:1C:3E:92:02", "advertiseAfterMs": 300}]})");
    // Both scans use the same central. A delay counted from the central's start would have run out
    // by the second scan, and the late device would be heard immediately; the second round rules
    // that out.
    for (int scanNumber = 0; scanNumber < 2; ++scanNumber) {
        ScanRecorder scan(*central);
        ASSERT_TRUE(eventually([&] { return !scan.heard("PITPAT-LATE").empty(); }));
        const auto early = scan.firstHeard(address("F4:7A:1C:3E:92:01"));
        const auto late = scan.firstHeard(address("F4:7A:1C:3E:92:02"));
        ASSERT_TRUE(early && late);
        // Holds despite thread start-up time, because the recorder's clock starts before its scan
        // does.
        EXPECT_GE(*late, 300ms);
        EXPECT_LT(*early, *late);
        EXPECT_TRUE(scan.stop().ok());
    }
}

TEST(SimScan, ANameSentInScanResponsesArrivesApartFromTheServices) {
    auto central = started(R"({"peripherals": [{"name": "PITPAT-T01", "nameInScanResponse": true}]})");
    ScanRecorder scan(*central);
    // Four reports cover two full pairs of advertisement and scan response.
    ASSERT_TRUE(eventually([&] { return scan.count() >= 4; }));
    EXPECT_TRUE(scan.stop().ok());
    const auto heard = scan.heard();
    for (std::size_t i = 0; i < heard.size(); ++i) {
        // With a single peripheral the reports strictly alternate: indexes 0 and 2 carry the
        // services and no name, 1 and 3 the name and no services. A receiver has to join the two
        // by address.
        const bool response = i % 2 == 1;
        EXPECT_EQ(heard[i].localName, response ? "PITPAT-T01" : "") << i;
        EXPECT_EQ(heard[i].serviceUuids.empty(), response) << i;
    }
}

TEST(SimScan, SignalStrengthVariesWithinItsJitter) {
    auto central = started(R"({"peripherals": [{"name": "PITPAT-T01", "rssi": -60, "rssiJitter": 3}]})");
    ScanRecorder scan(*central);
    // Many samples are wanted because the last check needs at least two different strengths among
    // the seven possible, -63 to -57.
    ASSERT_TRUE(eventually([&] { return scan.count() >= 30; }));
    EXPECT_TRUE(scan.stop().ok());
    std::set<int> strengths;
    for (const auto& heard : scan.heard()) {
        EXPECT_GE(heard.rssi, -63);
        EXPECT_LE(heard.rssi, -57);
        strengths.insert(heard.rssi);
    }
    EXPECT_GT(strengths.size(), 1u);
}

TEST(SimScan, AConnectedPeripheralIsSilentUntilItsLinkEnds) {
    auto central = started(kPitpat);
    auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
    {
        ScanRecorder scan(*central);
        // Three reports of the other peripheral show that the scan works and that the connected
        // one had its chances to be heard.
        ASSERT_TRUE(eventually([&] { return scan.heard("SUPERUN-S1").size() >= 3; }));
        EXPECT_TRUE(scan.stop().ok());
        EXPECT_TRUE(scan.heard("PITPAT-T01").empty());
    }
    connection.device->disconnect();
    // The inner block has ended the first scan, which matters because the central refuses a second
    // one at the same time.
    ScanRecorder scan(*central);
    EXPECT_TRUE(eventually([&] { return !scan.heard("PITPAT-T01").empty(); }));
    EXPECT_TRUE(scan.stop().ok());
}

TEST(SimScan, DestroyingTheCentralEndsARunningScan) {
    auto central = started(kPitpat);
    ScanRecorder scan(*central);
    ASSERT_TRUE(eventually([&] { return scan.count() > 0; }));
    // The central is destroyed on a thread of its own, so this one stays free to watch the scan
    // end. No stop has been requested at this point, so it is the destruction that ends it.
    std::thread destroyer([&] { central.reset(); });
    EXPECT_TRUE(eventually([&] { return scan.finished(); }));
    destroyer.join();
    // The scan thread has already returned, so this only joins it and shows that being ended by
    // the central counts as a normal end, not an error.
    EXPECT_TRUE(scan.stop().ok());
}

// ---- connecting -------------------------------------------------------------------------

TEST(SimConnect, EachWayAConnectionFailsGivesThePlatformsText) {
    // The faults text is spliced into the peripheral's JSON, so it must be a complete object; "{}"
    // means no fault.
    struct Case {
        const char* what;
        std::string faults;
        std::string target;
        std::string message;
        bool waitsForTheTimeLimit;
    };
    const std::vector<Case> cases{
        {"nobody at that address", "{}", "01:02:03:04:05:06", "timeout on Connect", true},
        {"never answers", R"({"connectNeverAnswers": true})", "F4:7A:1C:3E:92:01", "timeout on Connect", true},
        {"slower than the limit", R"({"connectDelayMs": 400})", "F4:7A:1C:3E:92:01", "timeout on Connect", true},
        {"refused", R"({"connectError": "le-connection-abort-by-local"})", "F4:7A:1C:3E:92:01",
         "le-connection-abort-by-local", false},
    };
    for (const auto& c : cases) {
        auto central = started(R"({"peripherals": [{"name": "PITPAT-T01", "address": "F4:7A:1C:3E:92:01", "faults": )" +
                               c.faults + "}]}");
        const auto before = std::chrono::steady_clock::now();
        const auto device = central->connect(address(c.target));
        ASSERT_FALSE(device) << c.what;
        EXPECT_EQ(device.error().message, c.message) << c.what;
        // For these cases connect() must block for the whole limit, 300ms here, and not give up
        // early. The 400ms delay is one of them: the answer would come, but 100ms too late.
        if (c.waitsForTheTimeLimit) {
            EXPECT_GE(std::chrono::steady_clock::now() - before, kFast.connectTimeout) << c.what;
        }
    }
}

TEST(SimConnect, ASlowConnectionSucceedsAfterItsDelay) {
    // The delay of 150ms is half the 300ms limit, which leaves room for a slow machine before the
    // connection would time out.
    auto central = started(R"({"peripherals": [{"address": "F4:7A:1C:3E:92:01", "faults": {"connectDelayMs": 150}}]})");
    const auto before = std::chrono::steady_clock::now();
    auto device = central->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_TRUE(device) << device.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    // The inner dereference reaches the device in the connect result; the outer one takes the yes
    // or no out of the result that isConnected() returns.
    EXPECT_TRUE(*(*device)->isConnected());
}

TEST(SimConnect, TheAddressTypeIsPartOfTheAddress) {
    auto central = started(R"({"peripherals": [{"address": "F4:7A:1C:3E:92:01", "addressType": "public"}]})");
    // address() marks its result as random, so the same six bytes name nobody here and the attempt
    // ends like one to an absent device.
    auto asRandom = central->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_FALSE(asRandom);
    EXPECT_EQ(asRandom.error().message, "timeout on Connect");
    auto publicAddress = address("F4:7A:1C:3E:92:01");
    publicAddress.random = false;
    EXPECT_TRUE(central->connect(publicAddress));
}

TEST(SimGatt, ServicesAndCharacteristicsComeInDeviceOrderWithTheirProperties) {
    // UUIDs are given in short form and mixed case on purpose: "180A" must come back as the full
    // lower-case "0000180a-0000-1000-8000-00805f9b34fb".
    auto central = started(R"({"peripherals": [{"address": "F4:7A:1C:3E:92:01", "services": [
        {"transport": "deerrun", "notifyProperties": 2},
        {"uuid": "180A", "characteristics": [{"uuid": "2a29", "properties": 2}, {"uuid": "2a24", "properties": 2}]},
        {"uuid": "180f", "characteristics": []}]}]})");
    const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
    std::vector<std::string> services;
    for (const auto& service : connection.services) services.push_back(service.uuid);
    EXPECT_THAT(services, ElementsAre("0000fff0-0000-1000-8000-00805f9b34fb", "0000180a-0000-1000-8000-00805f9b34fb",
                                      "0000180f-0000-1000-8000-00805f9b34fb"));
    // An ASSERT, because the lines below index the three lists.
    ASSERT_EQ(connection.characteristics.size(), 3u);
    std::vector<std::pair<std::string, std::uint32_t>> deerrun;
    for (const auto& c : connection.characteristics[0]) deerrun.emplace_back(c.uuid, c.properties);
    // The property bits are those of the GATT standard: 0x02 is read, and 0x0C is write without
    // response (0x04) plus write with response (0x08). The notify characteristic shows the
    // scenario's override of 2, the write one its layout's own value.
    EXPECT_THAT(deerrun,
                ElementsAre(std::pair<std::string, std::uint32_t>{"0000fff1-0000-1000-8000-00805f9b34fb", 0x02},
                            std::pair<std::string, std::uint32_t>{"0000fff2-0000-1000-8000-00805f9b34fb", 0x0C}));
    EXPECT_EQ(connection.characteristics[1].size(), 2u);
    EXPECT_EQ(connection.characteristics[1][1].uuid, "00002a24-0000-1000-8000-00805f9b34fb");
    EXPECT_TRUE(connection.characteristics[2].empty());
}

TEST(SimGatt, ADeviceWithNoServiceHasAnEmptyList) {
    auto central = started(R"({"peripherals": [{"address": "F4:7A:1C:3E:92:01", "services": []}]})");
    auto device = central->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_TRUE(device);
    const auto services = (*device)->discoverServices();
    // A device without services is a success with an empty list, which a caller must tell apart
    // from a failed discovery.
    ASSERT_TRUE(services);
    EXPECT_TRUE(services->empty());
}

TEST(SimGatt, DiscoveryFaults) {
    auto failingServices = started(R"({"peripherals": [{"address": "F4:7A:1C:3E:92:01",
        "faults": {"serviceDiscoveryError": "Software caused connection abort"}}]})");
    auto device = failingServices->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_TRUE(device);
    const auto services = (*device)->discoverServices();
    ASSERT_FALSE(services);
    EXPECT_EQ(services.error().message, "Software caused connection abort");

    // Only the named service fails; the others still answer.
    auto failingOne = started(R"({"peripherals": [{"address": "F4:7A:1C:3E:92:01",
        "services": [{"transport": "pitpat"}, {"transport": "v1910"}],
        "faults": {"characteristicDiscoveryError": {"service": "FBA0", "error": "Unlikely error"}}}]})");
    // The assignment releases the device of the first central, which is still alive at this point.
    device = failingOne->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_TRUE(device);
    const auto found = (*device)->discoverServices();
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    // The services come back in scenario order, so index 0 is pitpat and index 1 v1910. The fault
    // names its service as "FBA0" and still matches the full lower-case UUID.
    const auto pitpat = (*device)->discoverCharacteristics((*found)[0]);
    ASSERT_FALSE(pitpat);
    EXPECT_EQ(pitpat.error().message, "Unlikely error");
    const auto v1910 = (*device)->discoverCharacteristics((*found)[1]);
    ASSERT_TRUE(v1910);
    EXPECT_EQ(v1910->size(), 2u);
}

TEST(SimGatt, SubscriptionAndWriteRefusals) {
    // The peripheral text is spliced in after the address. Where it sets only faults, the default
    // layout applies, whose characteristics are 0000fba1 for writing and 0000fba2 for notifying.
    // withResponse means nothing when subscribe is true.
    struct Case {
        const char* what;
        std::string peripheral;
        std::string characteristic;  // start of its UUID
        bool subscribe;
        bool withResponse;
        std::string message;
    };
    // Two kinds of refusal are mixed here. The fault cases return the scenario's own text, while
    // the others follow from the property bits: subscribing needs 0x10 or 0x20, a write with
    // response 0x08, and one without response 0x04. A value of 4, for example, allows only the
    // last.
    const std::vector<Case> cases{
        {"subscription fault", R"("faults": {"subscribeError": "Operation is not permitted"})", "0000fba2", true, false,
         "Operation is not permitted"},
        {"no notify or indicate bit", R"("services": [{"transport": "deerrun", "notifyProperties": 2}])", "0000fff1",
         true, false, "Operation is not supported"},
        {"write fault", R"("faults": {"writeError": "Operation failed with ATT error: 0x0e"})", "0000fba1", false, true,
         "Operation failed with ATT error: 0x0e"},
        {"with response on a characteristic without 0x08",
         R"("services": [{"transport": "pitpat", "writeProperties": 4}])", "0000fba1", false, true,
         "Write not permitted"},
        {"without response on a characteristic without 0x04", R"("layout": "v1910")", "00002b11", false, false,
         "Write not permitted"},
        {"write on the notify characteristic", R"("layout": "pitpat")", "0000fba2", false, true, "Write not permitted"},
    };
    for (const auto& c : cases) {
        auto central = started(R"({"peripherals": [{"address": "F4:7A:1C:3E:92:01", )" + c.peripheral + "}]}");
        const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
        ASSERT_TRUE(connection.device) << c.what;
        const auto target = connection.characteristic(c.characteristic);
        const auto result = c.subscribe ? connection.device->subscribe(target, [](std::span<const std::uint8_t>) {})
                                        : connection.device->write(target, kQuery, c.withResponse);
        ASSERT_TRUE(result.failed()) << c.what;
        EXPECT_EQ(result.error().message, c.message) << c.what;
    }
}

TEST(SimGatt, IndicationServesLikeNotification) {
    // 0x20 is the indicate bit, alone, without the notify bit 0x10. It is written as a string
    // because JSON has no hexadecimal numbers.
    auto central = started(R"({"peripherals": [{"address": "F4:7A:1C:3E:92:01",
        "services": [{"transport": "pitpat", "notifyProperties": "0x20"}]}]})");
    const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
    Received received;
    // Subscribe before writing, or the answer could come while nobody listens.
    ASSERT_TRUE(connection.device->subscribe(connection.characteristic("0000fba2"), received.handler()).ok());
    ASSERT_TRUE(connection.device->write(connection.characteristic("0000fba1"), kQuery, false).ok());
    EXPECT_TRUE(eventually([&] { return received.count() == 1; }));
}

// ---- talking to the belt ----------------------------------------------------------------

TEST(SimTreadmill, TheDefaultTreadmillIsAPitpatThatAnswersItsStatusQuery) {
    auto central = ble::makeSimulatedCentral(std::string{});
    ASSERT_TRUE(central->start().ok());
    ScanRecorder scan(*central);
    ASSERT_TRUE(eventually([&] { return !scan.heard("PITPAT-T01").empty(); }));
    EXPECT_TRUE(scan.stop().ok());
    const auto heard = scan.heard("PITPAT-T01").front();
    EXPECT_TRUE(heard.address.random);
    EXPECT_GE(heard.rssi, -61);
    EXPECT_LE(heard.rssi, -55);
    EXPECT_THAT(heard.serviceUuids, ElementsAre("0000fba0-0000-1000-8000-00805f9b34fb"));

    // The address goes from the advertisement back through address(), which always sets the random
    // flag; the check on heard.address.random above is what makes that right.
    const auto connection = connectTo(*central, heard.address.text());
    Received received;
    ASSERT_TRUE(connection.device->subscribe(connection.characteristic("0000fba2"), received.handler()).ok());
    ASSERT_TRUE(connection.device->write(connection.characteristic("0000fba1"), kQuery, false).ok());
    ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
    const auto frame = received.at(0);
    EXPECT_EQ(frame.size(), 52u);
    EXPECT_EQ(frame[0], 0x68);
    // Size and first byte only show the outline of a status frame; this runs the same
    // well-formedness check that the other tests apply to delivered frames.
    EXPECT_TRUE(pad::isWellFormed(frame));
}

TEST(SimTreadmill, AnEnvelopedLayoutAnswersInsideTheEnvelopeWithItsOwnSequence) {
    auto central = started(kPitpat);
    const auto connection = connectTo(*central, "F4:7A:1C:3E:92:02");
    Received received;
    ASSERT_TRUE(connection.device->subscribe(connection.characteristic("0000ff02"), received.handler()).ok());
    const auto write = connection.characteristic("0000ff01");
    // The write itself succeeds, so the lack of an answer is not an error the writer can see. It
    // shows only in the count, which ends at two after three writes.
    ASSERT_TRUE(connection.device->write(write, kQuery, true).ok());  // bare: this firmware ignores it
    // The queries carry sequence numbers 40 and 41 while the answers carry 0 and 1, which proves
    // that the peripheral counts its own frames and does not echo the writer's number.
    ASSERT_TRUE(connection.device->write(write, pad::envelope(kQuery, 40), true).ok());
    ASSERT_TRUE(connection.device->write(write, pad::envelope(kQuery, 41), true).ok());
    ASSERT_TRUE(eventually([&] { return received.count() == 2; }));
    for (std::uint8_t sequence = 0; sequence < 2; ++sequence) {
        const auto value = received.at(sequence);
        // A header of 4 bytes and a frame of 52, 56 in all. The header's last byte repeats the
        // length of the frame, 52, and its third is the sequence number.
        ASSERT_EQ(value.size(), 4u + 52u);
        EXPECT_THAT(Bytes(value.begin(), value.begin() + 4), ElementsAre(0x4D, 0x00, sequence, 52));
        // Skipping the header must leave a frame that is valid by itself.
        EXPECT_TRUE(pad::isWellFormed(std::span(value).subspan(4)));
    }
    letTimePass();
    EXPECT_EQ(received.count(), 2u);  // a stopped belt says nothing unasked
}

TEST(SimTreadmill, ARunningBeltNotifiesOnItsOwnAndKeepsRunningAcrossConnections) {
    auto central = started(kPitpat);
    {
        const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
        Received received;
        ASSERT_TRUE(connection.device->subscribe(connection.characteristic("0000fba2"), received.handler()).ok());
        ASSERT_TRUE(connection.device->write(connection.characteristic("0000fba1"), action(4, 3000), true).ok());
        // One write and at least two frames, so the belt is sending without being asked.
        ASSERT_TRUE(eventually([&] { return received.count() >= 2; }));
        // Either of the two bits will do, because the first frame may be caught in either state.
        EXPECT_NE(received.at(0)[26] & 0x18, 0);  // starting, then running
        // 3000 is 0x0BB8, so its low byte, 0xB8, is expected here; this ties the frame to the
        // value that was written.
        EXPECT_EQ(received.at(0)[6], 3000 & 0xFF);
        connection.device->disconnect();
    }
    // Nothing is written on this connection. An idle belt stays silent, so a frame arriving here
    // can only mean that it kept running while nobody was connected.
    const auto again = connectTo(*central, "F4:7A:1C:3E:92:01");
    Received received;
    ASSERT_TRUE(again.device->subscribe(again.characteristic("0000fba2"), received.handler()).ok());
    ASSERT_TRUE(eventually([&] { return received.count() >= 1; }));
    EXPECT_NE(received.at(0)[26] & 0x18, 0);
}

// ---- the link ending --------------------------------------------------------------------

TEST(SimLink, ALostLinkStopsEverythingAndThePeripheralAdvertisesAgain) {
    auto central = started(R"({"peripherals": [{"name": "PITPAT-T01", "address": "F4:7A:1C:3E:92:01",
        "faults": {"linkLostAfterMs": 300}}]})");
    const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
    Received received;
    ASSERT_TRUE(connection.device->subscribe(connection.characteristic("0000fba2"), received.handler()).ok());
    ASSERT_TRUE(connection.device->write(connection.characteristic("0000fba1"), action(4, 3000), true).ok());
    // The test does nothing to end the link; the fault does, 300ms in, while the belt is running
    // and notifying.
    ASSERT_TRUE(eventually([&] { return !*connection.device->isConnected(); }));
    // Taken once the link is reported as ended, so a frame delivered after this moment shows up as
    // a difference below.
    const auto lastCount = received.count();

    const auto write = connection.device->write(connection.characteristic("0000fba1"), kQuery, true);
    ASSERT_TRUE(write.failed());
    EXPECT_EQ(write.error().message, "Not connected");
    // Reads are refused like writes, with the same text, so a caller can recognise a dead link
    // whichever call meets it first.
    EXPECT_EQ(connection.device->discoverServices().error().message, "Not connected");
    letTimePass();
    EXPECT_EQ(received.count(), lastCount);

    // A connected peripheral does not advertise, so hearing it again shows that the central has
    // freed it; the connection below confirms it.
    ScanRecorder scan(*central);
    EXPECT_TRUE(eventually([&] { return !scan.heard("PITPAT-T01").empty(); }));
    EXPECT_TRUE(scan.stop().ok());
    EXPECT_TRUE(central->connect(address("F4:7A:1C:3E:92:01")));
}

TEST(SimLink, ASwitchedOffTreadmillIsGoneForGood) {
    auto central = started(R"({"peripherals": [{"name": "PITPAT-T01", "address": "F4:7A:1C:3E:92:01",
        "faults": {"switchOffAfterMs": 100}}]})");
    auto device = central->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_TRUE(device);
    ASSERT_TRUE(eventually([&] { return !*(*device)->isConnected(); }));
    ScanRecorder scan(*central);
    letTimePass();
    EXPECT_TRUE(scan.stop().ok());
    // This is the only peripheral in the scenario, so the total count is enough; no filter by name
    // is needed.
    EXPECT_EQ(scan.count(), 0u);
    const auto again = central->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_FALSE(again);
    // The same text as for an address where nobody is, unlike a lost link, after which the device
    // can be reached again.
    EXPECT_EQ(again.error().message, "timeout on Connect");
}

TEST(SimLink, NothingIsDeliveredOnceDisconnectHasReturned) {
    // A period of 1ms keeps frames coming almost without a pause, so disconnect() is likely to
    // meet a handler in the middle of its work.
    auto central = started(kPitpat, SimTiming{300ms, 20ms, 1ms});
    // This looks for a race, so one round that passes proves little; twenty give it more chances
    // to show.
    for (int round = 0; round < 20; ++round) {
        const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
        std::atomic<bool> disconnected = false;
        std::atomic<int> late = 0, delivered = 0;
        ASSERT_TRUE(
            connection.device->subscribe(connection.characteristic("0000fba2"), [&](std::span<const std::uint8_t>) {
                // The pause comes before the flag is read. If disconnect() returned while a
                // handler was still in here, the flag would be set by the time it wakes, and the
                // call would count as late.
                std::this_thread::sleep_for(200us);
                if (disconnected) ++late;
                ++delivered;
            }).ok());
        ASSERT_TRUE(connection.device->write(connection.characteristic("0000fba1"), action(4, 3000), true).ok());
        // Several deliveries show that the stream is flowing before the link is cut.
        ASSERT_TRUE(eventually([&] { return delivered > 3; }));
        connection.device->disconnect();
        disconnected = true;
        // Five of the 1ms periods, time for a stray delivery to show itself.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(late, 0) << "round " << round;
        EXPECT_FALSE(*connection.device->isConnected());
        EXPECT_TRUE(connection.device->write(connection.characteristic("0000fba1"), action(0, 0), true).failed());
    }
}

TEST(SimLink, AHandlerMayDisconnectItsOwnDevice) {
    auto central = started(kPitpat);
    const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
    std::atomic<int> calls = 0;
    ASSERT_TRUE(
        connection.device->subscribe(connection.characteristic("0000fba2"), [&](std::span<const std::uint8_t>) {
            ++calls;
            // Runs inside a delivery, so a disconnect() that waited for every running handler
            // would wait for itself and never return.
            connection.device->disconnect();
        }).ok());
    ASSERT_TRUE(connection.device->write(connection.characteristic("0000fba1"), kQuery, false).ok());
    // A second answer on its way must not reach the handler once it has disconnected. On a busy
    // machine the first answer may come, and end the link, before this write: then it fails.
    (void)connection.device->write(connection.characteristic("0000fba1"), kQuery, false);
    ASSERT_TRUE(eventually([&] { return calls > 0; }));
    // The counter rises before the handler disconnects, so seeing a call does not yet mean that
    // the link is down; hence the second wait.
    ASSERT_TRUE(eventually([&] { return !*connection.device->isConnected(); }));
    letTimePass();
    EXPECT_EQ(calls, 1);
}

// The handler below owns the last reference to its device and drops it while the delivery
// thread is inside it: the thread must return into a link still alive (under AddressSanitizer
// a freed one is reported) and then be joined by its adapter, never left running.
TEST(SimLink, AHandlerMayLetGoOfTheLastOwnerOfItsDevice) {
    for (int round = 0; round < 3; ++round) {
        auto central = started(kPitpat);
        auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
        // The handler and the test share one box holding the device, so the handler can empty it.
        // connection.device is null from here on, while the lists of characteristics stay usable.
        auto owner = std::make_shared<std::unique_ptr<Device>>(std::move(connection.device));
        std::mutex ownerLock;
        std::atomic<int> calls = 0;
        ASSERT_TRUE((*owner)
                        ->subscribe(connection.characteristic("0000fba2"),
                                    [&, owner](std::span<const std::uint8_t>) {
                                        ++calls;
                                        std::lock_guard lock(ownerLock);
                                        // Destroys the device from within its own callback. A
                                        // repeated call would find the box already empty and do
                                        // nothing here, but it would still be counted.
                                        owner->reset();
                                    })
                        .ok());
        {
            // The handler may run as soon as the query is written. The lock makes it wait, so the
            // device cannot be destroyed while write() is still using it.
            std::lock_guard lock(ownerLock);
            ASSERT_TRUE((*owner)->write(connection.characteristic("0000fba1"), kQuery, false).ok());
        }
        ASSERT_TRUE(eventually([&] { return calls > 0; })) << "round " << round;
        // The adapter goes last and joins the delivery thread it started.
        central.reset();
        // The delivery thread has been joined, so this count is final and needs no further wait.
        EXPECT_EQ(calls, 1) << "round " << round;
    }
}

TEST(SimLink, ANewConnectionReplacesTheOldOne) {
    auto central = started(kPitpat);
    auto first = central->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_TRUE(first);
    auto second = central->connect(address("F4:7A:1C:3E:92:01"));
    ASSERT_TRUE(second);
    // The newer connection has ended the older one without the old device being told to
    // disconnect.
    EXPECT_FALSE(*(*first)->isConnected());
    EXPECT_TRUE(*(*second)->isConnected());
    // Resets the device pointer inside the result, not the result itself.
    first->reset();  // the old device letting go must not end the new link
    EXPECT_TRUE(*(*second)->isConnected());
    ScanRecorder scan(*central);
    // The silence of the first peripheral is a second sign that the new link is up, and the other
    // one's reports show that the scan had time to hear it.
    ASSERT_TRUE(eventually([&] { return scan.heard("SUPERUN-S1").size() >= 3; }));
    EXPECT_TRUE(scan.stop().ok());
    EXPECT_TRUE(scan.heard("PITPAT-T01").empty());
}

// ---- the answer given to the thread that wrote -------------------------------------------

// With a scope of the writing thread's open, nothing waiting and the belt idle, the answer to a
// query comes on that thread when the scope closes: never inside the write itself, and with no
// need of the link's delivery thread.
TEST(SimAnswerOnTheWriter, ComesOnceTheWriteHasReturnedOnTheThreadThatWrote) {
    auto central = started(kPitpat);
    const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
    std::mutex seenLock;
    std::vector<std::thread::id> deliveredOn;
    bool inWrite = false;
    int duringWrite = 0;
    ASSERT_TRUE(connection.device
                    ->subscribe(connection.characteristic("0000fba2"),
                                [&](std::span<const std::uint8_t> value) {
                                    std::lock_guard lock(seenLock);
                                    EXPECT_TRUE(pad::isWellFormed(value));
                                    deliveredOn.push_back(std::this_thread::get_id());
                                    // Counts a delivery that happens inside write() itself, which
                                    // a caller holding its own lock around the write could not
                                    // bear.
                                    if (inWrite) ++duringWrite;
                                })
                    .ok());
    for (int round = 0; round < 3; ++round) {
        {
            CallerDeliveries::Scope answers;
            inWrite = true;  // the handler runs on this thread or not at all before the scope closes
            ASSERT_TRUE(connection.device->write(connection.characteristic("0000fba1"), kQuery, false).ok());
            inWrite = false;
        }
        // Taken only after the scope has closed. The handler runs on this thread at that moment
        // and takes the same lock, so holding it any earlier would deadlock.
        std::lock_guard lock(seenLock);
        // Deliberately no waiting: the answer must already be here. The belt is idle and adds no
        // frames of its own, so round 0 must have exactly one, round 1 two and round 2 three.
        ASSERT_EQ(deliveredOn.size(), static_cast<std::size_t>(round + 1)) << "not delivered when the scope closed";
        EXPECT_EQ(deliveredOn.back(), std::this_thread::get_id());
    }
    EXPECT_EQ(duringWrite, 0);
}

// Frames keep the treadmill's order whoever delivers them, and two deliveries never overlap:
// while the writing thread runs a handler, the belt's own frames that fall due wait for it and
// then come in turn. The envelope's sequence numbers tell the order.
TEST(SimAnswerOnTheWriter, FramesKeepTheirOrderAndNeverOverlapWhoeverDeliversThem) {
    // A beat of 20ms lets the belt's own frames fall between the answers often enough for the two
    // delivering threads to compete.
    auto central = started(kPitpat, SimTiming{300ms, 20ms, 20ms});
    const auto connection = connectTo(*central, "F4:7A:1C:3E:92:02");
    const auto writer = std::this_thread::get_id();
    std::atomic<bool> inside = false;
    std::atomic<int> overlaps = 0;
    std::mutex seenLock;
    std::vector<std::uint8_t> sequences;
    int byWriter = 0;
    bool paused = false;
    ASSERT_TRUE(connection.device
                    ->subscribe(connection.characteristic("0000ff02"),
                                [&](std::span<const std::uint8_t> value) {
                                    // Entering sets the flag and leaving clears it, so finding it
                                    // already set means that a second delivery came in before the
                                    // first had ended.
                                    if (inside.exchange(true)) ++overlaps;
                                    bool pause = false;
                                    {
                                        std::lock_guard lock(seenLock);
                                        // The third byte of the envelope is the peripheral's own
                                        // sequence number.
                                        sequences.push_back(value[2]);
                                        if (std::this_thread::get_id() == writer) {
                                            ++byWriter;
                                            // Only the first delivery on the writing thread
                                            // pauses. The choice is made under the lock but the
                                            // sleep comes after it, so a frame that wrongly
                                            // overtook this one could still be recorded, out of
                                            // order.
                                            pause = !paused;
                                            paused = true;
                                        }
                                    }
                                    // Several of the belt's beats fall due meanwhile.
                                    if (pause) std::this_thread::sleep_for(100ms);
                                    inside = false;
                                })
                    .ok());
    const auto write = connection.characteristic("0000ff01");
    std::uint8_t sent = 0;
    ASSERT_TRUE(connection.device->write(write, pad::envelope(action(4, 3000), sent++), true).ok());
    ASSERT_TRUE(eventually([&] {
        // The lock is held only for the length of one check, so the handler can add frames between
        // polls.
        std::lock_guard lock(seenLock);
        return sequences.size() >= 2;
    })) << "the running belt says nothing";
    for (int round = 0; round < 20; ++round) {
        {
            // Closing the scope is what lets this thread deliver. The link's own thread may still
            // get to an answer first, so the test asks only for some deliveries by the writer, not
            // for all.
            CallerDeliveries::Scope answers;
            ASSERT_TRUE(connection.device->write(write, pad::envelope(kQuery, sent++), true).ok());
        }
        std::this_thread::sleep_for(5ms);  // the belt's own frames come in between
    }
    // Ends the deliveries before the list is examined, so it no longer grows.
    connection.device->disconnect();
    std::lock_guard lock(seenLock);
    for (std::size_t i = 1; i < sequences.size(); ++i) {
        // Each number must be one more than the last, which catches lost, repeated and swapped
        // frames alike. The cast makes the count wrap as the byte does: after 255 comes 256, which
        // becomes 0.
        ASSERT_EQ(static_cast<std::uint8_t>(sequences[i - 1] + 1), sequences[i]) << "at " << i;
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(byWriter, 0) << "the writing thread delivered nothing";
}

// A disconnect from another thread waits for the handler that the writing thread is running,
// and a handler run by the writing thread may end its own link (disconnect, or drop the last
// owner of its device) without waiting for itself.
TEST(SimAnswerOnTheWriter, TheLinkEndsAroundAHandlerTheWritingThreadRuns) {
    {
        auto central = started(kPitpat);
        const auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
        std::atomic<bool> entered = false, leaving = false, disconnectReturned = false;
        ASSERT_TRUE(
            connection.device->subscribe(connection.characteristic("0000fba2"), [&](std::span<const std::uint8_t>) {
                entered = true;
                // Wide enough for the disconnect below to be under way; it must not return meanwhile.
                std::this_thread::sleep_for(50ms);
                // The disconnect on the other thread has most likely begun by now, but it may not
                // have returned while this handler is still running.
                EXPECT_FALSE(disconnectReturned);
                leaving = true;
            }).ok());
        std::thread disconnector([&] {
            // Waits for the handler to be inside, or the link could end before there was anything
            // to wait for.
            ASSERT_TRUE(eventually([&] { return entered.load(); }));
            connection.device->disconnect();
            disconnectReturned = true;
            EXPECT_TRUE(leaving) << "disconnect returned while a handler ran";
        });
        {
            // The handler runs on this thread as the scope closes, while the other thread
            // disconnects; that is the meeting this block is after.
            CallerDeliveries::Scope answers;
            ASSERT_TRUE(connection.device->write(connection.characteristic("0000fba1"), kQuery, false).ok());
        }
        disconnector.join();
        EXPECT_FALSE(*connection.device->isConnected());
    }
    // Two ways for a handler to end its own link: disconnecting keeps the device object, dropping
    // the owner destroys it as well.
    for (const bool dropOwner : {false, true}) {
        auto central = started(kPitpat);
        auto connection = connectTo(*central, "F4:7A:1C:3E:92:01");
        auto owner = std::make_shared<std::unique_ptr<Device>>(std::move(connection.device));
        // The link's thread may take the first answer at its own beat, while this one still writes.
        std::mutex ownerLock;
        std::atomic<int> calls = 0;
        ASSERT_TRUE((*owner)
                        ->subscribe(connection.characteristic("0000fba2"),
                                    [&, dropOwner](std::span<const std::uint8_t>) {
                                        ++calls;
                                        // Keeps the device from being destroyed while the writing
                                        // thread is still in one of its two writes.
                                        std::lock_guard lock(ownerLock);
                                        if (dropOwner)
                                            owner->reset();  // the device goes while its link delivers
                                        else
                                            (*owner)->disconnect();
                                    })
                        .ok());
        {
            CallerDeliveries::Scope answers;
            // Declared after the scope, so it is released before the scope closes. In the other
            // order the handler, run on this thread by the closing scope, would wait for a lock
            // its own thread holds.
            std::lock_guard lock(ownerLock);
            ASSERT_TRUE((*owner)->write(connection.characteristic("0000fba1"), kQuery, false).ok());
            // A second answer waits behind the first, which ends the link: it is never delivered.
            ASSERT_TRUE((*owner)->write(connection.characteristic("0000fba1"), kQuery, false).ok());
        }
        ASSERT_TRUE(eventually([&] { return calls > 0; })) << "drop owner " << dropOwner;
        // After a drop the box is empty and there is no device left to ask.
        if (!dropOwner) {
            EXPECT_FALSE(*(*owner)->isConnected());
        }
        letTimePass();
        // Two queries were accepted but only one answer may arrive; the wait above gives the
        // second time to show up if it were still on its way.
        EXPECT_EQ(calls, 1) << "drop owner " << dropOwner;
        // Done by hand because central was declared first and would otherwise be destroyed last,
        // after the counter and the lock that the handler refers to.
        central.reset();  // joins the delivery thread
    }
}

}  // namespace
}  // namespace ambla::ble::sim

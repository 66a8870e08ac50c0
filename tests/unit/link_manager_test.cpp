// The link manager against a scripted central: state sequences, the search's choice, the
// transport choice, writes, the relay, the link watch, and the races between attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "ble/caller_deliveries.hpp"
#include "ble/link_manager.hpp"
#include "support/eventually.hpp"

namespace ambla::ble {
namespace {

using namespace std::chrono_literals;

// The fixtures and the tests that build their own manager pass these timings, and the sleeps below
// are computed from its fields where possible. The fixed sleeps, such as the 400 ms one that
// outlasts a 300 ms connect delay, have to be checked by hand if a script's delays change.
constexpr LinkTiming kFast{600ms, 120ms, 300ms, 100ms};

// These three are written in lower case, the form the published state is expected to use. The fake
// characteristics carry upper-case digits instead, so comparing the two also checks that the
// manager normalises case.
const std::string kPitpat = "0000fba0-0000-1000-8000-00805f9b34fb";
const std::string kDeerrun = "0000fff0-0000-1000-8000-00805f9b34fb";
const std::string kV1910 = "00001910-0000-1000-8000-00805f9b34fb";

using test::eventually;

// Writes and waits for the outcome.
Status writeNow(LinkManager& m, std::vector<std::uint8_t> bytes) {
    // The callback refers to this local promise, which holds because the function blocks in get()
    // until the outcome has been told. There is no time limit: a write whose outcome is never told
    // hangs the test, and an outcome told twice makes set_value throw.
    std::promise<Status> outcome;
    auto arrived = outcome.get_future();
    m.write(std::move(bytes), [&](Status result) { outcome.set_value(std::move(result)); });
    return arrived.get();
}

// One record for the three kinds of publication. Only a "state" has ble set, so a predicate must
// test type before it dereferences ble. Level and message are empty except on a "log", which is
// why predicates that look at message alone need no type test.
struct Published {
    std::string type;
    std::optional<BleState> ble;
    std::vector<std::uint8_t> frame;
    std::string level, message;
};

// Keeps every publication in arrival order and never discards one. A wait therefore looks at the
// whole history, and a message that arrived before the wait began satisfies it at once. The
// manager may publish from threads of its own, so the list is guarded by the mutex.
class Recorder : public LinkEvents {
public:
    void publishState(const BleState& state) override {
        // The pause comes before record() takes the lock. Held inside the lock it would serialise
        // concurrent publishers and hide the reordering that the slow mode is meant to bring out.
        dawdle();
        record({"state", state, {}, "", ""});
    }
    void publishLog(std::string_view level, std::string_view message) override {
        dawdle();
        record({"log", std::nullopt, {}, std::string(level), std::string(message)});
    }
    // A subscriber that takes a varying time, as on a loaded machine: publications from
    // several threads at once would then come out interleaved or reordered.
    void dawdle() {
        // The counter gives pauses of 0, 300, 600, then 0 microseconds again. It is atomic because
        // publishers on different threads may reach it together without holding the mutex.
        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300 * (calls++ % 3)));
    }
    void publishFrame(std::span<const std::uint8_t> value) override {
        // The bytes are copied because a span owns nothing: the caller's buffer may be gone or
        // reused by the time a test reads the list.
        record({"frame", std::nullopt, {value.begin(), value.end()}, "", ""});
    }
    // The append and the wake-up happen under the same mutex that waitFor holds while it tests its
    // predicate, so a message cannot slip in between the test and the wait and go unnoticed.
    void record(Published p) {
        std::lock_guard lock(m);
        all.push_back(std::move(p));
        changed.notify_all();
    }
    // Waits until a message satisfies pred; returns it.
    std::optional<Published> waitFor(const std::function<bool(const Published&)>& pred,
                                     std::chrono::milliseconds limit = 5000ms) {
        // The predicate runs with this mutex held, so it must not call snapshot(), statuses() or
        // logs(), which would lock the same mutex again. It may take the central's mutex, as the
        // lost-link test does, because the fakes do not publish while holding theirs.
        std::unique_lock lock(m);
        std::optional<Published> found;
        // Each wake-up rescans from the start and keeps the earliest match, so after two
        // "connected" states the first one is returned. When the limit passes without a match,
        // found stays empty and the caller's ASSERT fails.
        changed.wait_for(lock, limit, [&] {
            for (const auto& p : all) {
                if (pred(p)) {
                    found = p;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<Published> waitForStatus(const std::string& status, std::chrono::milliseconds limit = 5000ms) {
        return waitFor([&](const Published& p) { return p.type == "state" && p.ble->Status == status; }, limit);
    }
    std::vector<Published> snapshot() {
        // Returning a copy lets the caller walk the list while publications continue. statuses()
        // and logs() both filter such a copy, so two successive calls may see different lengths.
        std::lock_guard lock(m);
        return all;
    }
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& p : snapshot()) {
            if (p.type == "state") out.push_back(p.ble->Status);
        }
        return out;
    }
    std::vector<std::string> logs() {
        std::vector<std::string> out;
        for (const auto& p : snapshot()) {
            if (p.type == "log") out.push_back(p.level + " " + p.message);
        }
        return out;
    }

    bool slow = false;

private:
    std::atomic<int> calls{0};
    std::mutex m;
    std::condition_variable changed;
    std::vector<Published> all;
};

// The last byte tells the devices apart: 3 gives C0:11:22:33:44:03, the text the tests expect in
// the state. The random flag is set so that a test can check it reaches connect() along with the
// bytes.
Advertisement advert(std::uint8_t last, std::string name, std::int16_t rssi, std::vector<std::string> services = {}) {
    Advertisement a;
    a.address.bytes = {0xC0, 0x11, 0x22, 0x33, 0x44, last};
    a.address.random = true;
    a.localName = std::move(name);
    a.rssi = rssi;
    a.serviceUuids = std::move(services);
    return a;
}

struct FakeService {
    std::string uuid;
    std::vector<GattCharacteristic> characteristics;
    // Makes discoverCharacteristics fail for this service alone, while discoverServices still
    // lists it. That separates a service that cannot be read from one that is absent.
    bool characteristicsFail = false;
};

// A scripted central: what the scan hears, how connecting goes, what the device offers.
class FakeCentral : public Central {
public:
    // Tests fill this with designated initialisers, which C++ requires in declaration order:
    // adverts before connectDelay, connectDelay before services. Moving a field here breaks the
    // tests that name it together with its neighbours. Each default means success, without delay,
    // failure or gate.
    struct Script {
        Status startResult{};
        std::vector<Advertisement> adverts{};
        std::optional<std::string> scanError{};
        std::optional<std::string> connectError{};
        std::chrono::milliseconds connectDelay{0};
        std::optional<std::string> discoverError{};
        std::optional<std::string> subscribeError{};
        std::vector<FakeService> services{};
        bool connectWaitsForGate = false;  // a connection that never answers until the test says
        bool writesWaitForGate = false;
        bool answersOnTheWriter = false;  // each write is answered by its bytes, owed to the writing thread
    };

    // What the test observes, shared with the devices that outlive nothing.
    struct Observed {
        // Guards every counter and value in this struct. The fakes change them on the manager's
        // threads while the test reads them from its own, so a test takes this mutex before
        // looking at a field.
        std::mutex m;
        int scans = 0;
        int activeScans = 0;
        int connects = 0;
        int disconnects = 0;
        bool connected = false;
        std::optional<DeviceAddress> connectedTo;
        std::vector<std::pair<std::vector<std::uint8_t>, bool>> writes;
        // The handler from the latest subscribe, kept here so that a test can play the platform
        // and deliver a value itself. Disconnecting clears it.
        ValueHandler onValue;
        std::string subscribedUuid;
        // The Started counters rise before the gate, while connects and writes change after it.
        // With the gate closed, connectsStarted == 1 and connects == 0 therefore mean that one
        // call is inside the platform and has not been answered.
        int connectsStarted = 0;
        int writesStarted = 0;
        int refusedScans = 0;
        bool gateOpen = false;
        std::condition_variable gateChanged;

        void waitForGate(std::unique_lock<std::mutex>& lock) {
            // The wait releases the caller's lock, so the test can still read the counters and
            // open the gate while a call is held here.
            gateChanged.wait(lock, [&] { return gateOpen; });
        }
        void openGate() {
            std::lock_guard lock(m);
            // The gate is not closed again, so one opening frees the calls now waiting and lets
            // later ones through without a pause. A test that needs a blocked call must make its
            // observations before this.
            gateOpen = true;
            gateChanged.notify_all();
        }
    };

    FakeCentral(Script script, std::shared_ptr<Observed> observed)
        : script(std::move(script)), seen(std::move(observed)) {}

    Status start() override { return script.startResult; }

    Status scan(const ScanHandler& onResult, std::stop_token stop) override {
        {
            std::lock_guard lock(seen->m);
            // Like BlueZ, the platform runs one scan per adapter at a time.
            if (seen->activeScans > 0) {
                ++seen->refusedScans;
                return Error{"Operation already in progress"};
            }
            ++seen->scans;
            ++seen->activeScans;
        }
        // Lowers the count on each way out, including the scripted error. It is declared after the
        // block above has released the mutex, since its destructor takes that mutex again.
        struct Leave {
            Observed* o;
            ~Leave() {
                std::lock_guard lock(o->m);
                --o->activeScans;
            }
        } leave{seen.get()};
        // The error is returned before any advertisement is delivered, so this case models a scan
        // that heard nothing, not one that broke off midway.
        if (script.scanError) return Error{*script.scanError};
        // Results are delivered without holding the observed state's mutex, in the order of the
        // script. The strongest-signal test relies on that order to settle a tie.
        for (const auto& a : script.adverts) onResult(a);
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate stays false, so a stop request is the one thing that ends the wait. A scan
        // with nothing more to report keeps running, as a real one does, until the manager stops
        // it.
        cv.wait(lock, stop, [] { return false; });
        return ok();
    }

    Expected<std::unique_ptr<Device>> connect(const DeviceAddress& address) override;

    Script script;
    std::shared_ptr<Observed> seen;
};

class FakeDevice : public Device {
public:
    FakeDevice(const FakeCentral::Script& script, std::shared_ptr<FakeCentral::Observed> seen)
        : script(script), seen(std::move(seen)) {}

    Expected<std::vector<GattService>> discoverServices() override {
        if (script.discoverError) return Error{*script.discoverError};
        std::vector<GattService> out;
        // The index serves as the service's id, and discoverCharacteristics uses it to find the
        // scripted entry again. An id that did not come from here makes at() throw if it is past
        // the end.
        for (std::size_t i = 0; i < script.services.size(); ++i) out.push_back({script.services[i].uuid, i});
        return out;
    }
    Expected<std::vector<GattCharacteristic>> discoverCharacteristics(const GattService& service) override {
        const auto& s = script.services.at(service.id);
        if (s.characteristicsFail) return Error{"échec"};
        return s.characteristics;
    }
    Status subscribe(const GattCharacteristic& c, ValueHandler onValue) override {
        if (script.subscribeError) return Error{*script.subscribeError};
        std::lock_guard lock(seen->m);
        seen->onValue = std::move(onValue);
        seen->subscribedUuid = c.uuid;
        return ok();
    }
    Status write(const GattCharacteristic&, std::span<const std::uint8_t> data, bool withResponse) override {
        std::unique_lock lock(seen->m);
        // Counted before the gate so that a test can tell when a write has left the manager's
        // queue and entered the platform.
        ++seen->writesStarted;
        if (script.writesWaitForGate) seen->waitForGate(lock);
        seen->writes.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()), withResponse);
        if (script.answersOnTheWriter) {
            std::vector<std::uint8_t> answer(data.begin(), data.end());
            // The lambda captures the handler and the bytes by value because the delivery runs
            // after this function has returned, when the span may no longer be valid. owe() gives
            // false if the current thread is not collecting deliveries, and the test then fails
            // here instead of waiting for an answer.
            if (!CallerDeliveries::owe([onValue = seen->onValue, answer] { onValue(answer); })) {
                ADD_FAILURE() << "the writing thread takes no answer";
            }
        }
        return ok();
    }
    Expected<bool> isConnected() override {
        std::lock_guard lock(seen->m);
        return seen->connected;
    }
    void disconnect() override {
        std::lock_guard lock(seen->m);
        // Counted even if the link is already down, so a device released twice shows up as two.
        // The connected flag is shared by the devices of one central, so releasing an old device
        // also clears the flag that a newer connection has set.
        ++seen->disconnects;
        seen->connected = false;
        seen->onValue = nullptr;
    }

    FakeCentral::Script script;
    std::shared_ptr<FakeCentral::Observed> seen;
};

// Defined here because it builds a FakeDevice, which has to be a complete type by then.
Expected<std::unique_ptr<Device>> FakeCentral::connect(const DeviceAddress& address) {
    {
        std::unique_lock lock(seen->m);
        ++seen->connectsStarted;
        if (script.connectWaitsForGate) seen->waitForGate(lock);
    }
    // The delay runs between the two locked sections. Holding the mutex through it would block the
    // test from watching the attempt it wants to interrupt.
    std::this_thread::sleep_for(script.connectDelay);
    std::lock_guard lock(seen->m);
    // An attempt that ends in the scripted error is counted too. On that path connected stays
    // false and no device exists, so the manager has nothing to release.
    ++seen->connects;
    if (script.connectError) return Error{*script.connectError};
    seen->connected = true;
    seen->connectedTo = address;
    return std::unique_ptr<Device>(std::make_unique<FakeDevice>(script, seen));
}

// Expands a four-digit UUID to its full form with upper-case letters at the end: "fba1" becomes
// 0000fba1-0000-1000-8000-00805F9B34FB. The properties are the standard GATT bits: 0x04 write
// without response, 0x08 write, 0x10 notify, 0x20 indicate.
GattCharacteristic characteristic(std::string shortUuid, std::uint32_t properties) {
    return {"0000" + shortUuid + "-0000-1000-8000-00805F9B34FB", properties, 0};
}

// The default 0x0C is 0x08 + 0x04, a characteristic that accepts both kinds of write. The second
// characteristic has just the notify bit, so the roles cannot be swapped.
FakeService pitpatService(std::uint32_t writeProps = 0x0C) {
    return {kPitpat, {characteristic("fba1", writeProps), characteristic("fba2", 0x10)}};
}

class LinkManagerTest : public ::testing::Test {
protected:
    LinkManager* make(FakeCentral::Script script, std::string names = "PITPAT,SUPERUN,DEERRUN") {
        // The fixture keeps ownership and the returned pointer is a convenience for the test. The
        // shared seen is handed to the central, so the counters stay readable after the manager
        // has let go of its device.
        manager = LinkManager::create(recorder, names, std::make_unique<FakeCentral>(std::move(script), seen), kFast);
        return manager.get();
    }
    // Connects and waits until connected (the log line comes after the state).
    void connectNow() {
        manager->connect();
        // A failed ASSERT in a helper leaves the helper alone, so the test body goes on and its
        // own checks fail as well. Waiting for the log line means the "connected" state and the
        // whole sequence of lines before it are already recorded.
        ASSERT_TRUE(recorder.waitFor([](const Published& p) { return p.message.starts_with("connecté — "); }))
            << ::testing::PrintToString(recorder.logs());
    }
    void TearDown() override {
        // Tests that build a local manager leave this pointer null. Closing comes before the
        // members are destroyed, and the manager is declared last so that it goes before the
        // recorder it publishes to.
        if (manager) manager->close();
    }

    Recorder recorder;
    std::shared_ptr<FakeCentral::Observed> seen = std::make_shared<FakeCentral::Observed>();
    std::unique_ptr<LinkManager> manager;
};

TEST(Prefixes, AreUpperCasedTrimmedAndNeverEmpty) {
    // Blank entries vanish after trimming, so " , " yields no prefix at all; an empty prefix would
    // match every name. Duplicates are kept. The last case needs more than ASCII upper-casing,
    // which would leave the é as it is.
    struct Case {
        std::string names;
        std::vector<std::string> prefixes;
    } cases[] = {
        {"PITPAT,SUPERUN,DEERRUN", {"PITPAT", "SUPERUN", "DEERRUN"}},
        {" pitPat , ,superun,,  \t,deerrun ", {"PITPAT", "SUPERUN", "DEERRUN"}},
        {"walk,walk", {"WALK", "WALK"}},
        {"", {}},
        {" , ", {}},
        {"tapis-é", {"TAPIS-É"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePrefixes(c.names), c.prefixes) << c.names;
}

TEST_F(LinkManagerTest, MatchesByNamePrefixOrKnownService) {
    make({});
    // The advertised name is trimmed and compared without case, from its start: "  pitpat walk  "
    // matches, "MY PITPAT" does not. "SuperRun" becomes SUPERRUN, which differs from SUPERUN at
    // the sixth letter. A nameless device can still match by service, in either case of digits and
    // at any place in its list.
    struct Case {
        std::string name;
        std::vector<std::string> services;
        bool match;
    } cases[] = {
        {"PITPAT-T01", {}, true},
        {"  pitpat walk  ", {}, true},
        {"SuperRun", {}, false},
        {"SUPERUN 2", {}, true},
        {"MY PITPAT", {}, false},
        {"PIT", {}, false},
        {"", {"0000FFF0-0000-1000-8000-00805F9B34FB"}, true},
        {"", {"0000180d-0000-1000-8000-00805f9b34fb", kV1910}, true},
        {"Montre", {"0000180d-0000-1000-8000-00805f9b34fb"}, false},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager->matches(c.name, advert(1, c.name, -60, c.services)), c.match) << c.name;
    }
}

TEST_F(LinkManagerTest, UnavailableBluetoothIsShownAndRefusesAttempts) {
    // A failed start does not prevent creation. The manager exists, reports the reason in its
    // state and refuses attempts later on.
    make({.startResult = failure("aucun adaptateur Bluetooth")});
    BleState info = manager->info();
    EXPECT_FALSE(info.Available);
    EXPECT_EQ(info.Status, "idle");
    EXPECT_EQ(info.Error, "aucun adaptateur Bluetooth");

    auto publishedStates = [&] { return recorder.statuses().size(); };
    // The second round checks that a repeated refusal is published again although the state has
    // not changed. Waiting for the exact count, 1 and then 2, would miss its mark if one attempt
    // published twice.
    for (std::size_t i = 1; i <= 2; ++i) {
        manager->connect();
        ASSERT_TRUE(eventually([&] { return publishedStates() == i; }));
        EXPECT_EQ(manager->info().Status, "error");
        EXPECT_EQ(manager->info().Error, "Bluetooth indisponible : aucun adaptateur Bluetooth");
    }
    manager->disconnect();
    ASSERT_TRUE(eventually([&] { return publishedStates() == 3; }));
    EXPECT_EQ(manager->info().Status, "idle");
    EXPECT_EQ(manager->info().Error, "");
    manager->connect();
    ASSERT_TRUE(eventually([&] { return publishedStates() == 4; }));
    EXPECT_EQ(manager->info().Error, "Bluetooth indisponible : aucun adaptateur Bluetooth");

    const std::vector<std::uint8_t> query{0x6A, 0x05, 0xFD, 0xF8, 0x43};
    auto written = writeNow(*manager, query);
    ASSERT_TRUE(written.failed());
    EXPECT_EQ(written.error().message, "le tapis n'est pas connecté");
    EXPECT_EQ(seen->scans, 0);
    // The refused attempts publish a state but no log line; the one line comes from the
    // disconnect. By now the fourth state has been seen, and it was published after that line, so
    // the count is settled.
    EXPECT_TRUE(recorder.logs().size() == 1 && recorder.logs()[0] == "i déconnecté");
}

TEST_F(LinkManagerTest, ConnectsToTheStrongestTreadmillAndPublishesEachStep) {
    // The watch has the strongest signal at -30 but neither a matching name nor a known service.
    // Among the treadmills -55 beats -70, and B and C tie, so the one heard first wins. The first
    // service has no characteristics and must be passed over without ending the attempt.
    make({.adverts = {advert(1, "PITPAT-A", -70), advert(2, "Montre", -30), advert(3, "PITPAT-B", -55),
                      advert(4, "PITPAT-C", -55)},
          .services = {{"0000180a-0000-1000-8000-00805f9b34fb", {}}, pitpatService()}});
    connectNow();

    EXPECT_EQ(recorder.statuses(), (std::vector<std::string>{"scanning", "connecting", "connected"}));
    BleState state = manager->info();
    EXPECT_EQ(state.Device, "PITPAT-B");
    EXPECT_EQ(state.Address, "C0:11:22:33:44:03");
    EXPECT_EQ(state.Transport, "pitpat");
    EXPECT_EQ(state.Service, kPitpat);
    EXPECT_EQ(state.Notify, "0000fba2-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(state.Write, "0000fba1-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(state.Error, "");
    EXPECT_EQ(recorder.logs(),
              (std::vector<std::string>{"i recherche d'un tapis Bluetooth…",
                                        "i connexion à PITPAT-B (C0:11:22:33:44:03)…", "i connecté — PitPat (FBA0)"}));
    std::lock_guard lock(seen->m);
    EXPECT_TRUE(seen->connectedTo->random);
    EXPECT_EQ(seen->activeScans, 0) << "the platform scan must have ended";
}

TEST_F(LinkManagerTest, SearchOutcomes) {
    struct Case {
        const char* label;
        FakeCentral::Script script;
        std::string status;
        std::string error;
    } cases[] = {
        {"nothing heard",
         {.adverts = {advert(1, "Montre", -40)}},
         "error",
         "aucun tapis trouvé — vérifie qu'il est allumé et que l'app PitPat est fermée"},
        {"scan refused",
         {.scanError = "org.bluez.Error.InProgress"},
         "error",
         "recherche Bluetooth : org.bluez.Error.InProgress"},
    };
    // Each case has its own recorder and counters, because waits search the whole history and an
    // "error" left by the previous case would satisfy the next one.
    for (auto& c : cases) {
        Recorder local;
        auto observed = std::make_shared<FakeCentral::Observed>();
        auto m = LinkManager::create(local, "PITPAT", std::make_unique<FakeCentral>(c.script, observed), kFast);
        m->connect();
        auto last = local.waitForStatus(c.status);
        ASSERT_TRUE(last) << c.label;
        EXPECT_EQ(last->ble->Error, c.error) << c.label;
        EXPECT_EQ(local.logs().back(), "! " + c.error) << c.label;
        m->close();
    }
}

TEST_F(LinkManagerTest, TransportChoiceAndConnectionFailures) {
    struct Case {
        const char* label;
        FakeCentral::Script script;
        std::string transport;  // empty: expect the error
        std::string error;
    } cases[] = {
        {"pitpat before deerrun",
         {.services = {{kDeerrun, {characteristic("fff1", 0x10), characteristic("fff2", 0x08)}}, pitpatService()}},
         "pitpat",
         ""},
        {"deerrun without notify falls to v1910",
         {.services = {{kDeerrun, {characteristic("fff2", 0x08)}},
                       {kV1910, {characteristic("2b10", 0x20), characteristic("2b11", 0x04)}}}},
         "v1910",
         ""},
        {"failed characteristic discovery skips the row",
         {.services = {{kPitpat, {}, true}, {kDeerrun, {characteristic("fff1", 0x10), characteristic("fff2", 0x08)}}}},
         "deerrun",
         ""},
        {"unknown services only",
         {.services = {{"0000180a-0000-1000-8000-00805f9b34fb", {}},
                       {"00001801-0000-1000-8000-00805F9B34FB", {}},
                       {kDeerrun, {characteristic("fff2", 0x08)}}}},
         "",
         "aucun service PitPat connu sur cet appareil (vu : 180a, 1801, fff0)"},
        {"no service at all", {.services = {}}, "", "aucun service PitPat connu sur cet appareil (vu : )"},
        {"connect refused", {.connectError = "timeout on Connect"}, "", "connexion refusée (timeout on Connect)"},
        {"discovery failed", {.discoverError = "GATT indisponible"}, "", "découverte des services : GATT indisponible"},
        {"subscription failed",
         {.subscribeError = "CCCD refusé", .services = {pitpatService()}},
         "",
         "abonnement aux notifications : CCCD refusé"},
    };
    for (auto& c : cases) {
        Recorder local;
        auto observed = std::make_shared<FakeCentral::Observed>();
        // The advertisement is the same for each case and is added before the script is copied
        // into the central. That is why the loop takes its cases by non-const reference.
        c.script.adverts = {advert(9, "PITPAT-X", -50)};
        auto m = LinkManager::create(local, "PITPAT", std::make_unique<FakeCentral>(c.script, observed), kFast);
        m->connect();
        auto last = local.waitFor([](const Published& p) {
            return p.type == "state" && (p.ble->Status == "connected" || p.ble->Status == "error");
        });
        ASSERT_TRUE(last) << c.label;
        if (!c.transport.empty()) {
            EXPECT_EQ(last->ble->Status, "connected") << c.label << ": " << last->ble->Error;
            EXPECT_EQ(last->ble->Transport, c.transport) << c.label;
        } else {
            EXPECT_EQ(last->ble->Status, "error") << c.label;
            EXPECT_EQ(last->ble->Error, c.error) << c.label;
            EXPECT_EQ(last->ble->Transport, "") << c.label;
            // After a failure the state still names the device that was tried, so the user can see
            // which one it was, while the transport is blank because none was in use.
            EXPECT_EQ(last->ble->Device, "PITPAT-X") << c.label;
            EXPECT_EQ(last->ble->Address, "C0:11:22:33:44:09") << c.label;
            // Whatever was opened has been released.
            std::lock_guard lock(observed->m);
            EXPECT_FALSE(observed->connected) << c.label;
        }
        m->close();
    }
}

TEST_F(LinkManagerTest, SingleCharacteristicServesForBoth) {
    // 0x1C is 0x10 + 0x08 + 0x04, so this one characteristic can notify and be written. Demanding
    // two distinct characteristics would reject such a device.
    make({.adverts = {advert(1, "PITPAT", -50)}, .services = {{kPitpat, {characteristic("fba1", 0x1C)}}}});
    connectNow();
    EXPECT_EQ(manager->info().Notify, manager->info().Write);
}

TEST_F(LinkManagerTest, WritesPickTheModeFromThePropertyBits) {
    for (std::uint32_t props : {0x0Cu, 0x08u, 0x04u}) {
        Recorder local;
        auto observed = std::make_shared<FakeCentral::Observed>();
        auto m = LinkManager::create(
            local, "PITPAT",
            std::make_unique<FakeCentral>(
                FakeCentral::Script{.adverts = {advert(1, "PITPAT", -50)}, .services = {pitpatService(props)}},
                observed),
            kFast);
        m->connect();
        ASSERT_TRUE(local.waitForStatus("connected"));
        const std::vector<std::uint8_t> query{0x6A, 0x05, 0xFD, 0xF8, 0x43};
        EXPECT_TRUE(writeNow(*m, query).ok());
        EXPECT_TRUE(writeNow(*m, {}).ok());  // nothing to send: success, nothing written
        {
            std::lock_guard lock(observed->m);
            ASSERT_EQ(observed->writes.size(), 1u);
            EXPECT_EQ(observed->writes[0].first, query);
            // Write without response is preferred when bit 0x04 is present: 0x0C and 0x04 give
            // false here, and 0x08 alone gives true.
            EXPECT_EQ(observed->writes[0].second, (props & 0x04) == 0) << props;
        }
        m->close();
    }
}

TEST_F(LinkManagerTest, RelaysEveryNonEmptyNotificationAsAFrame) {
    make({.adverts = {advert(1, "PITPAT", -50)}, .services = {pitpatService()}});
    connectNow();
    ValueHandler relay;
    {
        std::lock_guard lock(seen->m);
        // The handler is copied out under the lock and called after it is released, the way a
        // platform would call it from outside the fake.
        relay = seen->onValue;
    }
    ASSERT_TRUE(relay);
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> frame{0x6A, 0x05, 0xFD, 0xF8, 0x43};
    relay(empty);
    relay(frame);
    // The snapshot is taken with no wait, so the frame must be published before relay() returns.
    // The empty value leaves no trace, hence one frame and not two.
    auto frames = recorder.snapshot();
    std::erase_if(frames, [](const Published& p) { return p.type != "frame"; });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame, frame);
    EXPECT_FALSE(frames[0].ble);
}

// An answer that the platform gives to the thread that wrote is published there once the write
// has returned, before the write's outcome is told: a session hears both in one turn.
TEST_F(LinkManagerTest, AnAnswerGivenToTheWritingThreadIsPublishedBeforeTheOutcome) {
    make({.adverts = {advert(1, "PITPAT", -50)}, .services = {pitpatService()}, .answersOnTheWriter = true});
    connectNow();
    for (std::uint8_t i = 1; i <= 3; ++i) {
        std::promise<std::size_t> framesAtOutcome;
        auto told = framesAtOutcome.get_future();
        // The callback borrows the promise and the loop variable; told.get() below keeps both
        // alive until it has run. Counting the frames inside the callback, and not after it, is
        // what proves the order.
        manager->write({0x6A, i}, [&](Status result) {
            EXPECT_TRUE(result.ok());
            auto frames = recorder.snapshot();
            std::erase_if(frames, [](const Published& p) { return p.type != "frame"; });
            if (!frames.empty()) {
                EXPECT_EQ(frames.back().frame, (std::vector<std::uint8_t>{0x6A, i}));
            }
            framesAtOutcome.set_value(frames.size());
        });
        // One frame per write: at the third outcome three frames are recorded and the last is
        // {0x6A, 3}. An answer published late would give a count one short.
        EXPECT_EQ(told.get(), i);
    }
}

TEST_F(LinkManagerTest, LostLinkIsNoticedByTheWatch) {
    make({.adverts = {advert(1, "PITPAT-T01", -50)}, .services = {pitpatService()}});
    connectNow();
    {
        std::lock_guard lock(seen->m);
        // Nothing tells the manager; it has to find out through its periodic isConnected() call.
        // The flag is changed under the mutex that this call takes.
        seen->connected = false;  // the treadmill was switched off
    }
    auto idle = recorder.waitForStatus("idle");
    ASSERT_TRUE(idle);
    ASSERT_TRUE(recorder.waitFor([](const Published& p) { return p.message == "liaison Bluetooth perdue"; }));
    EXPECT_EQ(idle->ble->Error, "liaison perdue");
    EXPECT_EQ(idle->ble->Transport, "");
    // A lost link keeps the device and service in the state, unlike a requested disconnect, which
    // empties them. The transport is cleared in both cases.
    EXPECT_EQ(idle->ble->Device, "PITPAT-T01");
    EXPECT_EQ(idle->ble->Service, kPitpat);
    EXPECT_EQ(recorder.logs().back(), "! liaison Bluetooth perdue");
    auto written = writeNow(*manager, {1, 2});
    ASSERT_TRUE(written.failed());
    EXPECT_EQ(written.error().message, "le tapis n'est pas connecté");

    // The next Connect starts a fresh search.
    manager->connect();
    EXPECT_TRUE(recorder.waitFor([&](const Published& p) {
        std::lock_guard lock(seen->m);
        return p.type == "state" && p.ble->Status == "connected" && seen->scans == 2;
    }));
}

TEST_F(LinkManagerTest, ConnectWhileBusyOnlyRepublishes) {
    make({.adverts = {advert(1, "PITPAT", -50)}, .services = {pitpatService()}});
    manager->connect();
    manager->connect();  // at once: the first attempt has already left "idle"
    ASSERT_TRUE(recorder.waitForStatus("connected"));
    manager->connect();
    // Five states: "scanning" from the first connect, "scanning" again from the second, then
    // "connecting" and "connected", and "connected" again from the third. The scan and connect
    // counts below show that the two extra requests started nothing.
    ASSERT_TRUE(eventually([&] { return recorder.statuses().size() == 5; }));
    EXPECT_EQ(recorder.statuses(),
              (std::vector<std::string>{"scanning", "scanning", "connecting", "connected", "connected"}));
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->scans, 1);
    EXPECT_EQ(seen->connects, 1);
}

// A connect that finds the link busy answers the one who asked, and nobody else hears of it.
TEST_F(LinkManagerTest, ConnectWhileBusyAnswersItsSenderOnly) {
    make({.adverts = {advert(1, "PITPAT", -50)}, .services = {pitpatService()}});
    connectNow();
    const std::size_t published = recorder.statuses().size();
    std::promise<BleState> answered;
    auto answer = answered.get_future();
    manager->connect([&](const BleState& state) { answered.set_value(state); });
    // The wait is bounded so that a callback that is not called fails the test; get() alone would
    // hang.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), manager->info());
    manager->disconnect();  // a later request: once its state is out, the connect's turn is past
    ASSERT_TRUE(recorder.waitForStatus("idle"));
    auto statuses = recorder.statuses();
    // Compares just the tail added since the connection. Had the busy connect been broadcast, a
    // "connected" would stand in front of "idle".
    EXPECT_EQ(std::vector<std::string>(statuses.begin() + static_cast<long>(published), statuses.end()),
              std::vector<std::string>{"idle"});
}

TEST_F(LinkManagerTest, DisconnectDuringTheSearchLeavesEverythingEmpty) {
    // The script offers no treadmill, so a search left to run would end in the "not found" error.
    // The long sleep gives that late result time to appear if the disconnect had failed to
    // suppress it.
    make({.adverts = {advert(1, "Montre", -50)}});
    manager->connect();
    ASSERT_TRUE(recorder.waitForStatus("scanning"));
    manager->disconnect();
    ASSERT_TRUE(recorder.waitFor([](const Published& p) { return p.message == "déconnecté"; }));
    std::this_thread::sleep_for(kFast.searchWindow + kFast.scanEndWait);  // let the search wind down
    EXPECT_EQ(manager->info(), (BleState{true, "idle", "", "", "", "", "", "", ""}));
    EXPECT_EQ(recorder.statuses().back(), "idle");
    auto logs = recorder.logs();
    EXPECT_EQ(logs.back(), "i déconnecté");
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "! recherche annulée"), 0);
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->activeScans, 0);
}

TEST_F(LinkManagerTest, DisconnectWhileConnectingWinsOverTheAttempt) {
    // The 300 ms delay leaves time to disconnect while connect() is under way. The platform call
    // may still succeed afterwards, and the device it returns must then be released without a
    // "connected" being published.
    make({.adverts = {advert(1, "PITPAT", -50)}, .connectDelay = 300ms, .services = {pitpatService()}});
    manager->connect();
    ASSERT_TRUE(recorder.waitForStatus("connecting"));
    manager->disconnect();
    ASSERT_TRUE(recorder.waitFor([](const Published& p) { return p.message == "déconnecté"; }));
    // Whether or not the platform was reached, nothing stays open once it has answered.
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->m);
        return !seen->connected;
    }));
    auto statuses = recorder.statuses();
    EXPECT_EQ(statuses.back(), "idle");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "connected"), 0);
    EXPECT_EQ(recorder.logs().back(), "i déconnecté");
    std::lock_guard lock(seen->m);
    EXPECT_FALSE(seen->connected);
}

TEST_F(LinkManagerTest, DisconnectTwicePublishesTwice) {
    make({.adverts = {advert(1, "PITPAT", -50)}, .services = {pitpatService()}});
    connectNow();
    manager->disconnect();
    manager->disconnect();
    auto logs = recorder.logs();
    ASSERT_TRUE(eventually([&] {
        logs = recorder.logs();
        return std::count(logs.begin(), logs.end(), "i déconnecté") == 2;
    }));
    auto statuses = recorder.statuses();
    // Both requests are answered with a state, though the second finds nothing to close, as the
    // single device release at the end confirms. Each log line follows its state, so two lines
    // mean both states are in.
    EXPECT_EQ(std::vector<std::string>(statuses.end() - 2, statuses.end()), (std::vector<std::string>{"idle", "idle"}));
    std::this_thread::sleep_for(3 * kFast.linkCheck);  // the superseded watch publishes nothing
    EXPECT_EQ(recorder.statuses().size(), statuses.size());
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->disconnects, 1);
}

// ---- Quick changes of mind, bursts and the order of publication ------------------------

std::size_t threadCount() {
    // Linux lists one entry per thread of the process in this directory, so the count includes the
    // test's own thread and those of the manager.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

FakeCentral::Script oneTreadmill() {
    return {.adverts = {advert(1, "PITPAT", -50)}, .services = {pitpatService()}};
}

TEST(LinkManagerChangesOfMind, EndInTheStateTheLastMessageAskedForWithoutOverlappingScans) {
    struct Case {
        // Each letter is sent in turn, with the pace slept after each one, the last included. The
        // paces are chosen to land at different stages: 0 ms piles the requests up, and 150 ms
        // leaves the search time to begin. The last letter alone decides the expected end.
        std::string messages;  // c: connect, d: disconnect
        std::chrono::milliseconds pace;
    } cases[] = {
        {"cdc", 0ms}, {"cdc", 20ms}, {"cdc", 50ms},   {"cdcdcdc", 0ms},    {"cdcdcdc", 5ms},
        {"cd", 0ms},  {"cd", 50ms},  {"ccdcd", 10ms}, {"cdcdcdcd", 150ms}, {"dcdcc", 100ms},
    };
    for (const auto& c : cases) {
        const std::string label = c.messages + " every " + std::to_string(c.pace.count()) + " ms";
        Recorder local;
        auto observed = std::make_shared<FakeCentral::Observed>();
        auto m = LinkManager::create(local, "PITPAT", std::make_unique<FakeCentral>(oneTreadmill(), observed), kFast);
        for (char message : c.messages) {
            message == 'c' ? m->connect() : m->disconnect();
            std::this_thread::sleep_for(c.pace);
        }
        if (c.messages.back() == 'c') {
            EXPECT_TRUE(local.waitForStatus("connected")) << label;
            // The recorder keeps history, so a "connected" from an earlier letter could satisfy
            // the line above. The current state is therefore polled as well.
            EXPECT_TRUE(eventually([&] { return m->info().Status == "connected"; })) << label;
        } else {
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(observed->m);
                // The three conditions are read together: the state turns idle before the platform
                // has finished, so an idle status alone would not show that the scan and the
                // connection are gone.
                return m->info().Status == "idle" && observed->activeScans == 0 && !observed->connected;
            })) << label;
        }
        // Lines starting with "! " report problems. A search or connection abandoned by request is
        // not a problem and must not be logged as one.
        for (const auto& line : local.logs())
            EXPECT_EQ(line.rfind("! ", 0), std::string::npos) << label << ": " << line;
        {
            std::lock_guard lock(observed->m);
            EXPECT_EQ(observed->refusedScans, 0) << label;
        }
        m->close();
    }
}

TEST(LinkManagerChangesOfMind, DisconnectTakesEffectWhileTheConnectionNeverAnswers) {
    Recorder recorder;
    auto seen = std::make_shared<FakeCentral::Observed>();
    auto script = oneTreadmill();
    // connect() blocks in the fake until openGate(), so whatever the test sees before then has
    // happened without the platform's answer.
    script.connectWaitsForGate = true;
    auto m = LinkManager::create(recorder, "PITPAT", std::make_unique<FakeCentral>(script, seen), kFast);
    m->connect();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->m);
        return seen->connectsStarted == 1;
    }));

    m->disconnect();
    ASSERT_TRUE(recorder.waitFor([](const Published& p) { return p.message == "déconnecté"; }));
    EXPECT_EQ(m->info(), (BleState{true, "idle", "", "", "", "", "", "", ""}));
    {
        std::lock_guard lock(seen->m);
        EXPECT_EQ(seen->connects, 0) << "the platform has not answered yet";
    }

    // A change of mind meanwhile: the new attempt searches, then waits for the platform.
    m->connect();
    ASSERT_TRUE(eventually([&] { return m->info().Status == "connecting"; }));
    seen->openGate();  // the platform answers the abandoned connection, then the new one
    ASSERT_TRUE(recorder.waitFor([](const Published& p) { return p.message.starts_with("connecté — "); }));
    auto statuses = recorder.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "connected"), 1);
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->connects, 2);
    EXPECT_EQ(seen->disconnects, 1) << "the abandoned attempt's device is released";
    // The flag is shared by both devices, so this also checks the order: the abandoned device must
    // be released before the new connection is made, or its disconnect would clear the flag.
    EXPECT_TRUE(seen->connected);
}

TEST(LinkManagerChangesOfMind, ABurstOfConnectsMakesOneAttemptOnABoundedNumberOfThreads) {
    Recorder recorder;
    auto seen = std::make_shared<FakeCentral::Observed>();
    auto m = LinkManager::create(recorder, "PITPAT", std::make_unique<FakeCentral>(oneTreadmill(), seen), kFast);
    // Measured after creation, so the manager's permanent threads are already in the baseline and
    // the allowance of one below covers the scan.
    const std::size_t before = threadCount();
    std::size_t most = before;
    for (int i = 0; i < 10000; ++i) {
        m->connect();
        // Samples every 250th request, 40 times in all, since reading the directory for each one
        // would slow the burst that is being tested.
        if (i % 250 == 0) most = std::max(most, threadCount());
    }
    ASSERT_TRUE(recorder.waitFor([](const Published& p) { return p.message.starts_with("connecté — "); }));
    most = std::max(most, threadCount());
    EXPECT_LE(most, before + 1) << "no more than the scan thread";
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->scans, 1);
    EXPECT_EQ(seen->connects, 1);
}

TEST(LinkManagerPublication, EachStateAndItsLogLineReachTheEventsInTheOrderTheyHappened) {
    Recorder recorder;
    // Set before the manager exists, because it is a plain bool that the manager's threads read
    // when they publish.
    recorder.slow = true;
    auto seen = std::make_shared<FakeCentral::Observed>();
    auto m = LinkManager::create(recorder, "PITPAT", std::make_unique<FakeCentral>(oneTreadmill(), seen), kFast);
    for (int i = 0; i < 100; ++i) {
        m->connect();
        m->disconnect();
        std::this_thread::sleep_for(1ms);  // within the backlog: every request is carried out
    }
    m->connect();
    ASSERT_TRUE(recorder.waitFor([](const Published& p) { return p.message.starts_with("connecté — "); }));
    // Earlier rounds may have logged a connection already, so the wait above is not enough. The
    // final line must be the newest entry before the history is examined.
    ASSERT_TRUE(eventually([&] { return recorder.snapshot().back().message.starts_with("connecté — "); }));

    // Pairs the start of a log line with the status that must come immediately before it. Some
    // lines go on with a device or transport name, hence the comparison by prefix; lines outside
    // this table are ignored.
    const std::pair<std::string, std::string> belongsTo[] = {
        {"déconnecté", "idle"},
        {"recherche d'un tapis Bluetooth…", "scanning"},
        {"connexion à ", "connecting"},
        {"connecté — ", "connected"},
    };
    auto all = recorder.snapshot();
    // Starts at 1 because each line is compared with its predecessor. The type is asserted before
    // ble is dereferenced, and an entry from another thread squeezed between a state and its line
    // would fail there.
    for (std::size_t i = 1; i < all.size(); ++i) {
        if (all[i].type != "log") continue;
        for (const auto& [line, status] : belongsTo) {
            if (!all[i].message.starts_with(line)) continue;
            ASSERT_EQ(all[i - 1].type, "state") << i << ": " << all[i].message;
            EXPECT_EQ(all[i - 1].ble->Status, status) << i << ": " << all[i].message;
        }
    }
    std::optional<BleState> lastState;
    for (const auto& p : all) {
        if (p.type == "state") lastState = p.ble;
    }
    ASSERT_TRUE(lastState);
    EXPECT_EQ(*lastState, m->info()) << "the last state published is the current one";
}

// ---- Writes: order per caller, a full queue, and the release on close ---------------------

class LinkManagerWrites : public ::testing::Test {
protected:
    void SetUp() override {
        auto script = oneTreadmill();
        // The first write stays inside the platform until the test opens the gate, so the queue
        // behind it can be filled to a known level.
        script.writesWaitForGate = true;
        // Bytes from 0xF0 up stand for a stop: they must get through.
        auto urgent = [](std::span<const std::uint8_t> bytes) { return !bytes.empty() && bytes[0] >= 0xF0; };
        manager = LinkManager::create(recorder, "PITPAT", std::make_unique<FakeCentral>(script, seen), kFast, urgent);
        manager->connect();
        ASSERT_TRUE(recorder.waitForStatus("connected"));
    }
    // Starts a write whose outcome lands in answers[i].
    void startWrite(std::uint8_t i, LinkControl::WriteSender sender = 0) {
        // A refused write calls back on the caller's own thread before write() returns, so m must
        // not be held when calling this. The outcomes go into a list, not a single value, so that
        // a write answered twice can be detected.
        manager->write(
            {i},
            [this, i](Status result) {
                std::lock_guard lock(m);
                answers[i].push_back(result.failed() ? result.error().message : "ok");
            },
            sender);
    }
    bool firstWriteInThePlatform() {
        // Without this wait the first write might still sit in the queue and take one of its
        // sixteen places, and the counts in the tests would be off by one.
        return eventually([&] {
            std::lock_guard lock(seen->m);
            return seen->writesStarted == 1;
        });
    }
    std::size_t answered() {
        std::lock_guard lock(m);
        std::size_t n = 0;
        // Adds up the outcomes and not the map's entries, because looking up answers[i] creates an
        // empty list for a write that has had no answer.
        for (const auto& [i, list] : answers) n += list.size();
        return n;
    }

    Recorder recorder;
    std::shared_ptr<FakeCentral::Observed> seen = std::make_shared<FakeCentral::Observed>();
    std::unique_ptr<LinkManager> manager;
    std::mutex m;
    std::map<int, std::vector<std::string>> answers;
};

// Behind a full queue, a stop is neither refused nor kept waiting behind the queued writes; and
// one sender alone cannot fill the queue.
TEST_F(LinkManagerWrites, AStopGoesAheadOfAFullQueueAndNoSenderFillsIt) {
    startWrite(0);
    ASSERT_TRUE(firstWriteInThePlatform());
    // Sender 42 gets 1 to 4 queued, and 5 and 6 are refused. The default sender is not held to
    // four: it takes the remaining twelve of sixteen places with 7 to 18, and 19 and 20 are
    // refused. The two urgent writes are then accepted beyond the sixteen.
    for (std::uint8_t i = 1; i <= 6; ++i) startWrite(i, 42);  // one sender: four places
    for (std::uint8_t i = 7; i <= 20; ++i) startWrite(i);     // the rest fill the queue
    startWrite(0xF0);
    startWrite(0xF2);
    {
        std::lock_guard lock(m);
        // Read without waiting, so a refusal must be given during the write() call itself and not
        // later from the queue.
        for (std::uint8_t i : {5, 6, 19, 20})
            EXPECT_EQ(answers[i], std::vector<std::string>{"Bluetooth occupé : la commande n'a pas été envoyée, réessaie"})
                << int(i);
        EXPECT_TRUE(answers[0xF0].empty() && answers[0xF2].empty()) << "queued, not refused";
    }
    seen->openGate();
    // 23 outcomes: the first write, six from sender 42, fourteen from the default sender and two
    // stops. Four are refusals, which leaves the nineteen writes listed below.
    ASSERT_TRUE(eventually([&] { return answered() == 23; }));
    std::lock_guard lock(m);
    EXPECT_EQ(answers[0xF0], std::vector<std::string>{"ok"});
    EXPECT_EQ(answers[0xF2], std::vector<std::string>{"ok"});
    std::lock_guard platform(seen->m);
    std::vector<int> order;
    for (const auto& write : seen->writes) order.push_back(write.first[0]);
    // The stops pass the queued writes but not the one already in the platform, and they keep
    // their own order. The queued writes then follow in the order they were accepted.
    EXPECT_EQ(order, (std::vector<int>{0, 0xF0, 0xF2, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

TEST_F(LinkManagerWrites, AFullQueueAnswersAtOnceAndTheRestRunInOrder) {
    // One write in the platform, sixteen waiting, three more than the queue holds.
    startWrite(0);
    ASSERT_TRUE(firstWriteInThePlatform());
    for (std::uint8_t i = 1; i < 20; ++i) startWrite(i);
    ASSERT_TRUE(eventually([&] { return answered() >= 3; }));
    {
        std::lock_guard lock(m);
        std::size_t busy = 0;
        // The gate is still closed, so an outcome present at this point can only be a refusal.
        // With nineteen requests for sixteen places there are three: 17, 18 and 19.
        for (const auto& [i, list] : answers) {
            ASSERT_EQ(list.size(), 1u) << i;
            EXPECT_EQ(list[0], "Bluetooth occupé : la commande n'a pas été envoyée, réessaie") << i;
            ++busy;
        }
        EXPECT_GE(busy, 3u);
    }
    const std::size_t refused = answered();
    seen->openGate();
    ASSERT_TRUE(eventually([&] { return answered() == 20; }));
    std::lock_guard lock(seen->m);
    // Each request ends either refused or written, with none lost or repeated: 20 - 3 leaves 17
    // writes.
    ASSERT_EQ(seen->writes.size(), 20 - refused);
    for (std::size_t k = 1; k < seen->writes.size(); ++k) {
        EXPECT_LT(seen->writes[k - 1].first[0], seen->writes[k].first[0]) << "in the order they were asked";
    }
}

TEST_F(LinkManagerWrites, ClosingAnswersEveryQueuedWriteExactlyOnce) {
    startWrite(0);
    ASSERT_TRUE(firstWriteInThePlatform());
    for (std::uint8_t i = 1; i < 6; ++i) startWrite(i);
    // The first is in the platform; close waits for it, and answers the five queued at once.
    std::thread closer([&] { manager->close(); });
    // The five answers must come while the gate is still closed, so the queued writes are not made
    // to wait for a platform that may be stuck.
    EXPECT_TRUE(eventually([&] { return answered() == 5; }));
    seen->openGate();
    closer.join();
    std::lock_guard lock(m);
    ASSERT_EQ(answers.size(), 6u);
    for (const auto& [i, list] : answers) {
        ASSERT_EQ(list.size(), 1u) << i;
        // The first write had reached the platform and keeps its real result even though the
        // manager was closing; the five behind it are told that the link is gone.
        EXPECT_EQ(list[0], i == 0 ? "ok" : "le tapis n'est pas connecté") << i;
    }
    // After close, a write is answered at once.
    Status late = writeNow(*manager, {1});
    ASSERT_TRUE(late.failed());
    EXPECT_EQ(late.error().message, "le tapis n'est pas connecté");
}

}  // namespace
}  // namespace ambla::ble

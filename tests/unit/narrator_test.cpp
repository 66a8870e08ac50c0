// The -v console: what the narrator writes for the link's publications and for browsers
// joining and leaving the hub, and that every publication still reaches the hub unchanged.
#include <gtest/gtest.h>

#include <regex>

#include "app/narrator.hpp"

namespace ambla {
namespace {

// What reached the hub, one text per publication.
class RecordingEvents : public ble::LinkEvents {
public:
    // Only Status is kept, so a change to Device or Address on the way to the hub would go unseen
    // here.
    void publishState(const ble::BleState& state) override { seen.push_back("state " + state.Status); }
    void publishLog(std::string_view level, std::string_view message) override {
        seen.push_back("log " + std::string(level) + " " + std::string(message));
    }
    void publishFrame(std::span<const std::uint8_t> value) override {
        // A frame is recorded by its length alone; its bytes are not compared.
        seen.push_back("frame " + std::to_string(value.size()));
    }
    std::vector<std::string> seen;
};

// A browser reduced to its address: it accepts every message and drops it, since these tests look
// only at who joins and leaves.
class Peer : public ClientQueue {
public:
    explicit Peer(std::string address) : address(std::move(address)) {}
    bool offer(EncodedMessage) override { return true; }
    std::string peer() const override { return address; }
    std::string address;
};

// Device and Address are filled only for "connected" and "connecting", so the "scanning" and
// "idle" states name no treadmill.
ble::BleState withStatus(std::string status) {
    ble::BleState state;
    state.Available = true;
    state.Status = std::move(status);
    if (state.Status == "connected" || state.Status == "connecting") {
        state.Device = "PITPAT-T01";
        state.Address = "F4:7A:1C:3E:92:01";
    }
    return state;
}

// The captured lines without their "HH:MM:SS " stamps, after checking that each has one.
std::vector<std::string> messagesOf(const std::string& captured) {
    std::vector<std::string> lines;
    // The group after the stamp is what the caller compares: "12:34:56 tapis : x" yields "tapis :
    // x".
    static const std::regex stamped(R"(^\d\d:\d\d:\d\d (.*)$)");
    std::size_t start = 0;
    while (start < captured.size()) {
        auto end = captured.find('\n', start);
        std::string line = captured.substr(start, end - start);
        std::smatch m;
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a
        // failed match m is empty, so the line is kept whole and the comparison in the test shows
        // it too.
        EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
        lines.push_back(m.size() > 1 ? m[1].str() : line);
        start = end + 1;
    }
    return lines;
}

// Nine publications give four console lines but nine hub entries: what the console leaves out,
// such as "connecting", the frame or "idle", must still be passed on.
TEST(Narrator, TellsTheLinkStoryAndPassesEveryPublicationOn) {
    RecordingEvents hub;
    app::Narrator narrator(hub);
    const std::uint8_t frame[] = {0x02, 0x53, 0x01};

    testing::internal::CaptureStderr();
    narrator.publishState(withStatus("scanning"));
    narrator.publishLog("i", "recherche d'un tapis Bluetooth…");
    narrator.publishState(withStatus("connecting"));
    narrator.publishState(withStatus("connected"));
    narrator.publishState(withStatus("connected"));  // republished: said once
    narrator.publishFrame(frame);
    // The "!" level is what the console words as "erreur"; the hub receives the level and the
    // message as they came.
    narrator.publishLog("!", "liaison Bluetooth perdue");
    // This state prints nothing itself, but it separates the two connections: the next "connected"
    // is news again, unlike the republished one above.
    narrator.publishState(withStatus("idle"));
    narrator.publishState(withStatus("connected"));
    auto lines = messagesOf(testing::internal::GetCapturedStderr());

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "tapis : recherche d'un tapis Bluetooth…",
                         "tapis : connecté à PITPAT-T01 (F4:7A:1C:3E:92:01)",
                         "tapis : erreur — liaison Bluetooth perdue",
                         "tapis : connecté à PITPAT-T01 (F4:7A:1C:3E:92:01)",
                     }));
    // Order and repeats count here: "state connected" stands twice in a row, although the console
    // said it once.
    EXPECT_EQ(hub.seen, (std::vector<std::string>{
                            "state scanning",
                            "log i recherche d'un tapis Bluetooth…",
                            "state connecting",
                            "state connected",
                            "state connected",
                            "frame 3",
                            "log ! liaison Bluetooth perdue",
                            "state idle",
                            "state connected",
                        }));
}

TEST(Narrator, CountsBrowsersThatTheHubTakesInAndLetsGo) {
    Hub hub;
    app::Narrator narrator(hub);
    hub.watcher = &narrator;
    auto phone = std::make_shared<Peer>("192.168.1.20");
    auto laptop = std::make_shared<Peer>("127.0.0.1");

    testing::internal::CaptureStderr();
    hub.join(phone);
    hub.join(laptop);
    // The hub is given a plain pointer to leave by. The test's own shared_ptr keeps the peer
    // alive, so the same pointer can be passed again on the next line.
    hub.leave(phone.get());
    hub.leave(phone.get());  // already gone: nothing to tell
    hub.leave(laptop.get());
    auto lines = messagesOf(testing::internal::GetCapturedStderr());

    // Each count is taken after the change, so it runs 1, 2, 1, 0, covering the singular, the
    // plural and the "aucun" wording.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "navigateur : arrivée de 192.168.1.20 (1 navigateur connecté)",
                         "navigateur : arrivée de 127.0.0.1 (2 navigateurs connectés)",
                         "navigateur : départ de 192.168.1.20 (1 navigateur connecté)",
                         "navigateur : départ de 127.0.0.1 (aucun navigateur connecté)",
                     }));
}

TEST(Narrator, AHubWithoutWatcherStaysSilent) {
    Hub hub;
    auto phone = std::make_shared<Peer>("192.168.1.20");
    testing::internal::CaptureStderr();
    hub.join(phone);
    hub.leave(phone.get());
    // The raw capture is compared, without messagesOf, so even a stray newline would fail.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace ambla

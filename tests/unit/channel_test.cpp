// The channel's wire formats: JSON out, incoming messages, hex payload text, and the hub's
// never-waiting fan-out.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "ble/transports.hpp"
#include "channel/hex.hpp"
#include "channel/hub.hpp"
#include "channel/pairing.hpp"
#include "channel/json.hpp"

namespace ambla {
namespace {

// Besides what JSON requires, <, > and & are escaped, and so are U+2028 and U+2029; other valid
// UTF-8 passes unchanged. Each byte that cannot be part of a valid sequence becomes one U+FFFD:
// the three bytes of the encoded surrogate give three of them, while the bracket after a lone \xc3
// survives as itself.
TEST(JsonStrings, EscapeExactlyAsBrowsersExpect) {
    // Texts with control bytes are built with an explicit length where a NUL is involved: "nul\0x"
    // counts 5 bytes, and without the length the string would stop after "nul".
    struct Case {
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"déconnecté — ok…", "\"déconnecté — ok…\""},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
        {"bad\xff", R"("bad\ufffd")"},
        {"\xc3(", R"("\ufffd(")"},                    // truncated sequence
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        // appendJsonString adds to what the string already holds, so each case needs a fresh one.
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

// The initializers follow the member order type, state, data, level, message. An empty text or
// absent state leaves its member out of the JSON, but inside "ble" empty texts are kept, so a
// reader finds the full set of state members there.
TEST(OutgoingMessages, CarryOnlyTheirMembersInOrder) {
    ble::BleState fresh;
    fresh.Available = true;
    EXPECT_EQ(encodeOutMsg({"state", fresh, "", "", ""}),
              R"({"type":"state","ble":{"available":true,"status":"idle","device":"","address":"","transport":"",)"
              R"("service":"","notify":"","write":"","error":""}})");
    EXPECT_EQ(encodeOutMsg({"log", std::nullopt, "", "!", "a & b"}),
              R"({"type":"log","level":"!","message":"a \u0026 b"})");
    // An empty message disappears altogether instead of being sent as "", so the receiver has to
    // cope with a log that has no such member.
    EXPECT_EQ(encodeOutMsg({"log", std::nullopt, "", "i", ""}), R"({"type":"log","level":"i"})");
    EXPECT_EQ(encodeOutMsg({"frame", std::nullopt, "6a 05", "", ""}), R"({"type":"frame","data":"6a 05"})");
}

// The top-level names are in alphabetical order, app to walk. That order does not reach inside:
// "ble" keeps the order of the state message, and the transports keep the order of their table.
TEST(InfoDocument, IsCompactSortedAndEndsWithALineFeed) {
    ble::BleState state;
    state.Available = false;
    state.Error = "pas d'adaptateur <hci0>";
    // Without a fifth argument "walk" is null rather than absent. When given, that argument is
    // pasted in as JSON, not quoted as a string, so the caller must pass a complete JSON value.
    EXPECT_EQ(encodeInfoDocument(state, ble::transportTable(), "1.2.0", "linux/amd64"),
              R"({"app":"ambla","ble":{"available":false,"status":"idle","device":"","address":"","transport":"",)"
              R"("service":"","notify":"","write":"","error":"pas d'adaptateur \u003chci0\u003e"},"bridge":true,)"
              R"("platform":"linux/amd64","transports":["pitpat","superun","deerrun","v1910"],"version":"1.2.0","walk":null})"
              "\n");
    // The walk in progress goes in as given, last.
    EXPECT_TRUE(encodeInfoDocument(state, ble::transportTable(), "1.2.0", "linux/amd64", R"({"id":"1"})")
                    .ends_with(R"("version":"1.2.0","walk":{"id":"1"}})" "\n"));
}

// Member names match in any letter case and the last one wins, so "Type":"a" followed by
// "type":"b" gives b. A null leaves the member as it was, and unknown members are skipped at any
// depth. A known member of another kind than text refuses the whole message, as does a root that
// is neither an object nor null.
TEST(IncomingMessages, DecodeLikeALenientRecordDecoder) {
    struct Case {
        std::string json;
        bool ok;
        std::string type, data, name;
    } cases[] = {
        {R"({"type":"write","data":"6a 05"})", true, "write", "6a 05", ""},
        {R"({"TYPE":"connect"})", true, "connect", "", ""},
        {R"({"Type":"a","type":"b"})", true, "b", "", ""},
        {R"({"type":"a","type":null})", true, "a", "", ""},
        {R"({"type":null})", true, "", "", ""},
        {"null", true, "", "", ""},
        {R"({"type":"connect","extra":{"deep":[1,2,{"x":true}]},"n":5})", true, "connect", "", ""},
        {R"({"name":"tapis","type":"disconnect"})", true, "disconnect", "", "tapis"},
        {R"({"type":"connect","name":5})", false, "", "", ""},
        {R"({"type":true})", false, "", "", ""},
        {R"({"data":["6a"]})", false, "", "", ""},
        {R"({"data":{}})", false, "", "", ""},
        {R"(["connect"])", false, "", "", ""},
        {R"("connect")", false, "", "", ""},
        {"42", false, "", "", ""},
        {"true", false, "", "", ""},
        {"not json", false, "", "", ""},
        {R"({"type":"connect"} trailing)", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto decoded = decodeInMsg(c.json);
        // This check must stop the test when it fails, because the lines below dereference the
        // result.
        ASSERT_EQ(decoded.hasValue(), c.ok) << c.json;
        if (!c.ok) continue;
        EXPECT_EQ(decoded->Type, c.type) << c.json;
        EXPECT_EQ(decoded->Data, c.data) << c.json;
        EXPECT_EQ(decoded->Name, c.name) << c.json;
    }
}

// Output is in lower case with one space between pairs and none at the ends; parseHex reads the
// same form back.
TEST(HexPayload, WritesPairsSeparatedBySpaces) {
    const std::vector<std::uint8_t> query{0x6A, 0x05, 0xFD, 0xF8, 0x43};
    EXPECT_EQ(hexString(query), "6a 05 fd f8 43");
    EXPECT_EQ(hexString({}), "");
}

// parseHex gathers the hexadecimal digits and then pairs them, ignoring whatever lies between,
// even inside a pair. In "6a 0é5 fd" the two UTF-8 bytes of é are skipped and 0 and 5 still join
// into 05.
TEST(HexPayload, ReadsDigitsWhateverSeparatesThem) {
    const std::vector<std::uint8_t> query{0x6A, 0x05, 0xFD, 0xF8, 0x43};
    // The literal with é is cut in two because a \x escape takes every hexadecimal digit that
    // follows: written in one piece, \xa9 would swallow the 5 after it.
    for (const char* text :
         {"6a 05 fd f8 43", "6A 05 FD F8 43", "6a:05:fd:f8:43", "6a-05-fd-f8-43", "6a,05,fd,f8,43", "6a05fdf843",
          "6a 0\xc3\xa9"
          "5 fd\nf8 43"}) {
        auto bytes = parseHex(text);
        ASSERT_TRUE(bytes) << text;
        EXPECT_EQ(*bytes, query) << text;
    }
    auto split = parseHex("6 a");
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, std::vector<std::uint8_t>{0x6A});

    // Zero digits is an even number, so the parity check alone would accept an empty text; it
    // needs its own message. Five digits, as in "6a 05 f", fail on parity and no partial result is
    // given.
    struct Failure {
        const char* text;
        const char* message;
    } failures[] = {
        {"6a0", "nombre impair de chiffres hexadécimaux"},
        {"6a 05 f", "nombre impair de chiffres hexadécimaux"},
        {"", "aucun chiffre hexadécimal dans la trame"},
        {"xyz ghij", "aucun chiffre hexadécimal dans la trame"},
    };
    for (const auto& f : failures) {
        auto bytes = parseHex(f.text);
        ASSERT_FALSE(bytes) << f.text;
        EXPECT_EQ(bytes.error().message, f.message) << f.text;
    }
}

// Stands in for a browser's queue: it stores messages up to its capacity and refuses later ones at
// once by returning false, without waiting. Nothing takes messages out, so a full queue stays
// full.
class BoundedQueue : public ClientQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity(capacity) {}
    bool offer(EncodedMessage message) override {
        if (messages.size() >= capacity) return false;
        messages.push_back(std::move(message));
        return true;
    }
    std::size_t capacity;
    std::deque<EncodedMessage> messages;
};

TEST(Hub, EncodesOnceAndDropsOnlyForAFullQueue) {
    Hub hub;
    hub.publishLog("i", "personne");  // no client: nothing to do, no failure

    auto full = std::make_shared<BoundedQueue>(128);
    auto roomy = std::make_shared<BoundedQueue>(1000);
    hub.join(full);
    hub.join(roomy);
    const std::uint8_t frame[] = {0x6a};
    for (int i = 0; i < 130; ++i) hub.publishFrame(frame);

    EXPECT_EQ(full->messages.size(), 128u);
    EXPECT_EQ(roomy->messages.size(), 130u);
    EXPECT_EQ(roomy->messages.front()->text(), R"({"type":"frame","data":"6a"})");
    // One encoding shared by every queue.
    EXPECT_EQ(full->messages.front().get(), roomy->messages.front().get());

    hub.leave(full.get());
    hub.publishLog("i", "après");
    EXPECT_EQ(full->messages.size(), 128u);
    EXPECT_EQ(roomy->messages.size(), 131u);
    EXPECT_EQ(hub.clientCount(), 1u);
}

// The oldest browser is served first, whatever the addresses of the queues, across joins and
// leaves: a page that has been there longest does not wait behind newcomers.
TEST(Hub, OffersInTheOrderTheClientsJoined) {
    // Each client writes its own letter into a shared list when served, so the list spells out the
    // order of the calls. It refers to that list, which must outlive the queues and is declared
    // before them.
    struct Named final : ClientQueue {
        Named(std::vector<char>& served, char name) : served(served), name(name) {}
        bool offer(EncodedMessage) override {
            served.push_back(name);
            return true;
        }
        std::vector<char>& served;
        char name;
    };
    std::vector<char> served;
    Hub hub;
    std::vector<std::shared_ptr<Named>> queues;
    // Index and letter correspond: queue 0 is a, queue 7 is h.
    for (char name : std::string("abcdefgh")) queues.push_back(std::make_shared<Named>(served, name));
    // Joined out of address order, so that a map's own order would not pass for it.
    for (int i : {5, 0, 7, 2}) hub.join(queues[i]);
    hub.publishLog("i", "un");
    // Joining 5, 0, 7, 2 means f, a, h, c.
    EXPECT_EQ(std::string(served.begin(), served.end()), "fahc");

    served.clear();
    hub.leave(queues[0].get());
    hub.join(queues[1]);
    hub.join(queues[0]);  // back again: now the newest
    hub.publishLog("i", "deux");
    // Without a the order is f, h, c; b then joins, and a comes back at the end instead of in its
    // old place: fhcba.
    EXPECT_EQ(std::string(served.begin(), served.end()), "fhcba");
}

// The hub holds no client alive: a client that is gone is skipped until it leaves, and a
// client ending during a fan-out leaves from its destructor without meeting the hub's lock.
TEST(Hub, HoldsNoClientAliveAndLetsOneLeaveFromItsDestructor) {
    // leave runs from the destructor, when the last shared pointer is already gone, so it has to
    // work from the address alone. The hub must outlive its clients for this, which is why it is
    // declared first below.
    struct Leaving final : ClientQueue {
        explicit Leaving(Hub& hub) : hub(hub) {}
        ~Leaving() override { hub.leave(this); }
        bool offer(EncodedMessage) override {
            ++offered;
            return true;
        }
        Hub& hub;
        int offered = 0;
    };
    Hub hub;
    auto client = std::make_shared<Leaving>(hub);
    hub.join(client);
    // A weak pointer observes the client without prolonging its life, so it expires exactly when
    // no strong one remains.
    std::weak_ptr<Leaving> watch = client;
    hub.publishLog("i", "un");
    EXPECT_EQ(client->offered, 1);
    // This is the one strong reference if the hub keeps none, so the destructor runs here and the
    // client count falls to 0 before the next line.
    client.reset();
    EXPECT_TRUE(watch.expired()) << "the hub kept the client alive";
    EXPECT_EQ(hub.clientCount(), 0u);
    hub.publishLog("i", "deux");  // nothing left to offer to, no failure
}

// On the sessions' strand, a fan-out is one job there: nothing is offered on the publisher's
// thread, and the clients served are those of the moment it was published.
TEST(Hub, FansOutOnTheStrandToTheClientsOfThatMoment) {
    struct Watched final : ClientQueue {
        bool offer(EncodedMessage message) override {
            offeredOn.push_back(std::this_thread::get_id());
            texts.emplace_back(message->text());
            return true;
        }
        std::vector<std::thread::id> offeredOn;
        std::vector<std::string> texts;
    };
    boost::asio::io_context io;  // run below, on this thread, once the publishing is done
    Hub hub;
    hub.fanOutOn(boost::asio::make_strand(io));
    auto early = std::make_shared<Watched>();
    hub.join(early);
    std::thread publisher([&] {
        hub.publishLog("i", "un");
        hub.publishLog("i", "deux");
    });
    publisher.join();
    EXPECT_TRUE(early->texts.empty()) << "offered on the publisher's thread";

    auto late = std::make_shared<Watched>();
    hub.join(late);
    io.run();
    ASSERT_EQ(early->texts.size(), 2u);
    EXPECT_NE(early->texts[0].find("un"), std::string::npos);
    EXPECT_NE(early->texts[1].find("deux"), std::string::npos);
    for (auto id : early->offeredOn) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(late->texts.empty()) << "sent what was published before it joined";

    hub.fanOutOn(std::nullopt);  // the pool is gone: on the publisher's thread again
    hub.publishLog("i", "trois");
    EXPECT_EQ(early->texts.size(), 3u);
    EXPECT_EQ(late->texts.size(), 1u);
}

// What other threads hand to the strand (fan-outs and jobs alike) runs there in the order it
// was handed over, in one strand job while none has run yet: a write's answering frame and its
// outcome wake one pool thread. Taken back, the strand gets nothing more; what still waited is
// left to it, not run by whoever took it back.
TEST(Hub, WorkHandedToTheStrandRunsInOrderInOneJob) {
    struct Watched final : ClientQueue {
        explicit Watched(std::vector<std::string>& seen) : seen(seen) {}
        bool offer(EncodedMessage message) override {
            seen.push_back(std::string(message->text()).find("un") != std::string::npos ? "un" : "deux");
            return true;
        }
        std::vector<std::string>& seen;
    };
    boost::asio::io_context io;
    Hub hub;
    EXPECT_FALSE(hub.handToSessions([] { ADD_FAILURE() << "run without a strand"; }));
    hub.fanOutOn(boost::asio::make_strand(io));
    std::vector<std::string> seen;
    auto client = std::make_shared<Watched>(seen);
    hub.join(client);
    std::thread worker([&] {
        hub.publishLog("i", "un");
        EXPECT_TRUE(hub.handToSessions([&] { seen.push_back("outcome"); }));
        hub.publishLog("i", "deux");
    });
    worker.join();
    EXPECT_TRUE(seen.empty()) << "run on the thread that handed it over";
    EXPECT_EQ(io.run(), 1u) << "one strand job for everything handed over together";
    EXPECT_EQ(seen, (std::vector<std::string>{"un", "outcome", "deux"}));

    io.restart();
    EXPECT_TRUE(hub.handToSessions([&] { seen.push_back("later"); }));
    EXPECT_EQ(io.run(), 1u);
    EXPECT_EQ(seen.back(), "later");

    io.restart();
    EXPECT_TRUE(hub.handToSessions([&] { seen.push_back("left"); }));
    hub.fanOutOn(std::nullopt);
    EXPECT_FALSE(hub.handToSessions([] { ADD_FAILURE() << "run once the strand was taken back"; }));
    EXPECT_EQ(seen.back(), "later") << "run by the thread that took the strand back";
    io.run();  // the strand still holds what was left to it
    EXPECT_EQ(seen.back(), "left");
}

// 5 bytes are 40 bits, cut from the most significant end into 8 groups of 5, each an index into
// the alphabet. Group 0 gives 2 and group 31 gives Z; in the mixed case the first two groups, 2
// and 8, give 4 and A.
TEST(PairingCode, FortyRandomBitsAsEightUnambiguousSymbols) {
    const std::array<std::uint8_t, 5> zeros{}, ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, mixed{0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(pairingCodeFromRandom(zeros), "22222222");
    EXPECT_EQ(pairingCodeFromRandom(ones), "ZZZZZZZZ");
    // 0x123456789A in groups of five bits: 2 8 26 5 12 30 4 26.
    EXPECT_EQ(pairingCodeFromRandom(mixed), "4AU7EY6U");
    EXPECT_EQ(displayPairingCode("K7F29QXD"), "K7F2-9QXD");
    // 32 symbols match the 32 values of five bits exactly, so each group has its symbol and no
    // symbol is favoured.
    EXPECT_EQ(kPairingAlphabet.size(), 32u);
    for (char c : std::string_view("01IO")) EXPECT_EQ(kPairingAlphabet.find(c), std::string_view::npos) << c;

    // Letter case, hyphens and spaces are forgiven. Another separator, a symbol outside the
    // alphabet or a length other than eight symbols gives no code at all.
    struct Case {
        const char* typed;
        const char* code;  // nullptr: not a code
    } cases[] = {
        {"K7F2-9QXD", "K7F29QXD"},
        {"k7f2 9qxd", "K7F29QXD"},
        {"K7F29QXD", "K7F29QXD"},
        {"K7F2-9QX", nullptr},
        {"K7F2-9QXDD", nullptr},
        {"K0F2-9QXD", nullptr},
        {"", nullptr},
        {"K7F2_9QXD", nullptr},
    };
    for (const auto& c : cases) {
        auto code = normalizePairingCode(c.typed);
        if (c.code)
            EXPECT_EQ(code, std::optional<std::string>(c.code)) << c.typed;
        else
            EXPECT_FALSE(code) << c.typed;
    }
}

// The gate takes the time as an argument, so the test moves through minutes without sleeping.
TEST(PairingGate, RightCodeOpensFiveWrongOnesMakeThatAddressWait) {
    using namespace std::chrono_literals;
    PairingGate gate(std::string("K7F29QXD"));
    const auto t0 = PairingGate::Clock::time_point{} + 1h;
    EXPECT_EQ(gate.check("10.0.0.9", std::nullopt, t0), PairingVerdict::missing);
    EXPECT_EQ(gate.check("10.0.0.9", "k7f2-9qxd", t0), PairingVerdict::allowed);
    // The wrong codes fall at seconds 0 to 4. The fifth is itself still answered as wrong; the
    // wait applies from the next check on.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gate.check("10.0.0.9", "AAAA-AAAA", t0 + i * 1s), PairingVerdict::wrong);
    // Waiting even with the right code; another address is not concerned.
    EXPECT_EQ(gate.check("10.0.0.9", "K7F2-9QXD", t0 + 10s), PairingVerdict::waiting);
    // While an address waits, even a request without a code hears waiting, not missing.
    EXPECT_EQ(gate.check("10.0.0.9", std::nullopt, t0 + 10s), PairingVerdict::waiting);
    EXPECT_EQ(gate.check("10.0.0.7", "K7F2-9QXD", t0 + 10s), PairingVerdict::allowed);
    // 65 s after the start, 61 s after the fifth wrong code, the wait is over.
    EXPECT_EQ(gate.check("10.0.0.9", "K7F2-9QXD", t0 + 4s + 61s), PairingVerdict::allowed);

    // Four wrong codes in a minute, then a fifth after it: no wait.
    EXPECT_EQ(gate.check("10.0.0.8", "BBBB-BBBB", t0), PairingVerdict::wrong);
    // These three bring the count to four within a second. The fifth comes 61 s after the first,
    // so five never fall within one minute and the right code is accepted at once.
    for (int i = 0; i < 3; ++i) gate.check("10.0.0.8", "BBBB-BBBB", t0 + 1s);
    EXPECT_EQ(gate.check("10.0.0.8", "BBBB-BBBB", t0 + 61s), PairingVerdict::wrong);
    EXPECT_EQ(gate.check("10.0.0.8", "K7F2-9QXD", t0 + 62s), PairingVerdict::allowed);

    // Without a code the gate is off and a request that brings none is allowed.
    PairingGate off(std::nullopt);
    EXPECT_FALSE(off.enabled());
    EXPECT_EQ(off.check("10.0.0.9", std::nullopt, t0), PairingVerdict::allowed);
}

// The table is bounded; when thousands of other addresses guess at once, the address that keeps
// guessing stays known (and waits), and the one not seen for longest is forgotten, whatever
// their order as text.
TEST(PairingGate, AFullTableForgetsTheAddressSeenLeastRecently) {
    using namespace std::chrono_literals;
    PairingGate gate(std::string("K7F29QXD"));
    const auto t0 = PairingGate::Clock::time_point{} + 1h;
    const std::string persistent = "1.1.1.1";  // sorts before every other address
    const std::string quiet = "0.0.0.1";       // guesses early, then falls silent
    // Four wrong codes leave this address one short of waiting, which is what makes its being
    // forgotten visible at the end.
    for (int i = 0; i < 4; ++i) gate.check(quiet, "AAAA-AAAA", t0);

    int guesses = 0;
    // i is spread over the last three numbers, so the 5000 addresses are all different.
    for (int i = 0; i < 5000; ++i) {
        const std::string other = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                  std::to_string(i % 256);
        gate.check(other, "AAAA-AAAA", t0 + 1s);
        // The persistent address guesses at i = 0, 1000, 2000, 3000 and 4000. All these checks
        // carry the same time, so recency has to follow the order of the calls; ties settled by
        // text would drop this address first.
        if (i % 1000 == 0 && guesses < 5) {
            EXPECT_EQ(gate.check(persistent, "AAAA-AAAA", t0 + 1s), PairingVerdict::wrong) << guesses;
            ++guesses;
        }
    }
    EXPECT_EQ(guesses, 5);
    // Waiting proves that its five guesses were counted together, though thousands of others came
    // in between.
    EXPECT_EQ(gate.check(persistent, "K7F2-9QXD", t0 + 2s), PairingVerdict::waiting);
    // Its four wrong codes were forgotten with it: a fifth does not make it wait.
    EXPECT_EQ(gate.check(quiet, "AAAA-AAAA", t0 + 2s), PairingVerdict::wrong);
    // Had the four early codes been remembered, the one just before would have been the fifth and
    // the answer here would be waiting.
    EXPECT_EQ(gate.check(quiet, "K7F2-9QXD", t0 + 2s), PairingVerdict::allowed);
}

}  // namespace
}  // namespace ambla

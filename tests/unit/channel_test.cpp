// The channel's wire formats: JSON out, incoming messages, hex payload text, and the hub's
// never-waiting fan-out.
#include <gtest/gtest.h>

#include <deque>

#include "ble/transports.hpp"
#include "channel/hex.hpp"
#include "channel/hub.hpp"
#include "channel/json.hpp"

namespace ambla {
namespace {

TEST(JsonStrings, EscapeExactlyAsBrowsersExpect) {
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
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

TEST(OutgoingMessages, CarryOnlyTheirMembersInOrder) {
    ble::BleState fresh;
    fresh.Available = true;
    EXPECT_EQ(encodeOutMsg({"state", fresh, "", "", ""}),
              R"({"type":"state","ble":{"available":true,"status":"idle","device":"","address":"","transport":"",)"
              R"("service":"","notify":"","write":"","error":""}})");
    EXPECT_EQ(encodeOutMsg({"log", std::nullopt, "", "!", "a & b"}),
              R"({"type":"log","level":"!","message":"a \u0026 b"})");
    EXPECT_EQ(encodeOutMsg({"log", std::nullopt, "", "i", ""}), R"({"type":"log","level":"i"})");
    EXPECT_EQ(encodeOutMsg({"frame", std::nullopt, "6a 05", "", ""}), R"({"type":"frame","data":"6a 05"})");
}

TEST(InfoDocument, IsCompactSortedAndEndsWithALineFeed) {
    ble::BleState state;
    state.Available = false;
    state.Error = "pas d'adaptateur <hci0>";
    EXPECT_EQ(encodeInfoDocument(state, ble::transportTable(), "1.2.0", "linux/amd64"),
              R"({"app":"ambla","ble":{"available":false,"status":"idle","device":"","address":"","transport":"",)"
              R"("service":"","notify":"","write":"","error":"pas d'adaptateur \u003chci0\u003e"},"bridge":true,)"
              R"("platform":"linux/amd64","transports":["pitpat","superun","deerrun","v1910"],"version":"1.2.0"})"
              "\n");
}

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
        ASSERT_EQ(decoded.hasValue(), c.ok) << c.json;
        if (!c.ok) continue;
        EXPECT_EQ(decoded->Type, c.type) << c.json;
        EXPECT_EQ(decoded->Data, c.data) << c.json;
        EXPECT_EQ(decoded->Name, c.name) << c.json;
    }
}

TEST(HexPayload, WritesPairsSeparatedBySpaces) {
    const std::vector<std::uint8_t> query{0x6A, 0x05, 0xFD, 0xF8, 0x43};
    EXPECT_EQ(hexString(query), "6a 05 fd f8 43");
    EXPECT_EQ(hexString({}), "");
}

TEST(HexPayload, ReadsDigitsWhateverSeparatesThem) {
    const std::vector<std::uint8_t> query{0x6A, 0x05, 0xFD, 0xF8, 0x43};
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
    hub.add(full);
    hub.add(roomy);
    const std::uint8_t frame[] = {0x6a};
    for (int i = 0; i < 130; ++i) hub.publishFrame(frame);

    EXPECT_EQ(full->messages.size(), 128u);
    EXPECT_EQ(roomy->messages.size(), 130u);
    EXPECT_EQ(*roomy->messages.front(), R"({"type":"frame","data":"6a"})");
    // One encoding shared by every queue.
    EXPECT_EQ(full->messages.front().get(), roomy->messages.front().get());

    hub.remove(full);
    hub.publishLog("i", "après");
    EXPECT_EQ(full->messages.size(), 128u);
    EXPECT_EQ(roomy->messages.size(), 131u);
    EXPECT_EQ(hub.clientCount(), 1u);
}

}  // namespace
}  // namespace ambla

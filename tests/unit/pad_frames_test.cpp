// The frame codec against the vector file the page's tests read too, and the round trips the
// bridge relies on: what it builds, a treadmill reads back.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "pad/action.hpp"
#include "pad/frames.hpp"
#include "pad/status.hpp"

namespace ambla::pad {
namespace {

namespace json = boost::json;

// The file is read and parsed on the first call and kept for the whole run, so the references the
// tests take into it stay valid. A missing file leaves the text empty, and json::parse throws.
const json::object& vectors() {
    static const json::value parsed = [] {
        std::ifstream file(AMBLA_SOURCE_DIR "/tests/vectors/frames.json");
        std::stringstream text;
        text << file.rdbuf();
        return json::parse(text.str());
    }();
    return parsed.as_object();
}

// Bytes must be separated by spaces: "02 53" gives two bytes, while "0253" would be read as one
// number and cut down to 0x53. Text that is not hexadecimal makes stoul throw.
Bytes fromHex(std::string_view text) {
    Bytes out;
    std::istringstream in{std::string(text)};
    std::string pair;
    while (in >> pair) out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    return out;
}

// The form must match the vector file to the character, since the tests compare text: lower case,
// one space between bytes, none at the ends.
std::string toHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        // High half first: 0x53 gives '5' from the shift, then '3' from the mask.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// Takes integers and fractions alike, so a vector may say 3 or 3.0; a missing key throws and fails
// the test.
double number(const json::object& o, std::string_view key) {
    return o.at(key).to_number<double>();
}

TEST(FrameVectors, EveryStatusDecodesToItsFields) {
    const auto& cases = vectors().at("status").as_array();
    // Without a floor on the count, an emptied list would let the loop pass with nothing checked.
    ASSERT_GT(cases.size(), 10u);
    for (const auto& entry : cases) {
        const auto& c = entry.as_object();
        const std::string name(c.at("name").as_string());
        SCOPED_TRACE(name);
        const Bytes value = fromHex(c.at("hex").as_string());
        const auto decoded = decodeStatus(value);
        // Both readers get the same bytes: decodeStatus still returns the fields when the checksum
        // is wrong and says so in checksumOk, while parseStatus returns nothing.
        const auto trusted = parseStatus(value);
        // A vector without "status" is one that must be refused, and its "error" text is compared
        // word for word with the decoder's message.
        if (!c.contains("status")) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().message, c.at("error").as_string());
            EXPECT_FALSE(trusted);
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error().message;
        const auto& want = c.at("status").as_object();
        const Status& got = *decoded;
        EXPECT_DOUBLE_EQ(got.speedKmh, number(want, "speedKmh"));
        EXPECT_DOUBLE_EQ(got.targetKmh, number(want, "targetKmh"));
        EXPECT_EQ(got.distanceM, number(want, "distanceM"));
        EXPECT_EQ(got.steps, number(want, "steps"));
        EXPECT_EQ(got.kcal, number(want, "kcal"));
        EXPECT_DOUBLE_EQ(got.durationS, number(want, "durationS"));
        EXPECT_EQ(got.firmware, number(want, "fw"));
        EXPECT_EQ(got.flags, number(want, "flags"));
        EXPECT_EQ(got.imperial, want.at("imperial").as_bool());
        EXPECT_DOUBLE_EQ(got.maxKmh, number(want, "maxKmh"));
        EXPECT_EQ(beltStateName(got.belt), want.at("belt").as_string());
        EXPECT_EQ(got.frameLength, number(want, "frameLength"));
        EXPECT_EQ(got.checksumOk, want.at("checksumOk").as_bool());
        // Only a frame whose checksum holds is trusted.
        EXPECT_EQ(trusted.has_value(), got.checksumOk);
    }
}

TEST(FrameVectors, EveryCommandBuildsToItsBytes) {
    // std::less<> lets find compare the keys with the JSON string without first building a
    // std::string.
    const std::map<std::string, Action, std::less<>> actions{
        {"start", Action::Start}, {"pause", Action::Pause}, {"stop", Action::Stop}, {"set_speed", Action::SetSpeed}};
    for (const auto& entry : vectors().at("commands").as_array()) {
        const auto& c = entry.as_object();
        const std::string expected(c.at("hex").as_string());
        SCOPED_TRACE(expected);
        ActionOptions options;
        options.weightKg = static_cast<std::uint8_t>(number(c, "weightKg"));
        // The id is text in the vectors: read through number() it would pass through a double,
        // which rounds integers beyond 2^53.
        options.userId = std::stoull(std::string(c.at("userId").as_string()));
        options.byte8 = static_cast<std::uint8_t>(number(c, "byte8"));
        const auto action = actions.find(c.at("type").as_string());
        // Stops at a type missing from the map, before the iterator is dereferenced.
        ASSERT_NE(action, actions.end());
        EXPECT_EQ(toHex(buildAction(action->second, number(c, "speedKmh"), options)), expected);
    }
}

TEST(FrameVectors, QueriesAndUnlockBuildToTheirBytes) {
    for (const auto& entry : vectors().at("queries").as_array()) {
        const auto& c = entry.as_object();
        // The sequence number comes from the vector, so the expected bytes are fixed for bare and
        // enveloped queries alike.
        EXPECT_EQ(toHex(buildQuery(c.at("enveloped").as_bool(), static_cast<std::uint8_t>(number(c, "seq")))),
                  c.at("hex").as_string());
    }
    EXPECT_EQ(toHex(buildUnlock()), vectors().at("unlock").as_string());
}

TEST(FrameCodec, WhatTheBridgeBuildsATreadmillReadsBack) {
    struct Case {
        Action action;
        double speedKmh;
        std::uint8_t command;
        std::uint16_t targetSpeed;
    };
    // Speeds travel in thousandths of a km/h: 5.5 becomes 5500, and a negative speed becomes 0
    // instead of wrapping round in the unsigned field. Start and SetSpeed share command 4, so a
    // reader cannot tell them apart.
    const Case cases[] = {
        {Action::Start, 3.0, 4, 3000},
        {Action::SetSpeed, 5.5, 4, 5500},
        {Action::Pause, 1.0, 2, 1000},
        {Action::Stop, 1.0, 0, 1000},
        {Action::SetSpeed, -1.0, 4, 0},
    };
    for (const auto& c : cases) {
        for (const bool enveloped : {false, true}) {
            SCOPED_TRACE(std::to_string(c.speedKmh) + (enveloped ? " enveloped" : " bare"));
            // The same layout flag goes to the sender and the reader; 7 is just a sequence number
            // for the envelope.
            const auto request = readRequest(forTransport(buildAction(c.action, c.speedKmh), enveloped, 7), enveloped);
            ASSERT_TRUE(request);
            EXPECT_EQ(request->kind, Request::Kind::Action);
            EXPECT_EQ(request->command, c.command);
            EXPECT_EQ(request->targetSpeed, c.targetSpeed);
            // Checked for every case, not only the matching one, so Start and SetSpeed must read
            // as neither stop nor pause.
            EXPECT_EQ(request->isStop(), c.action == Action::Stop);
            EXPECT_EQ(request->isPause(), c.action == Action::Pause);
        }
    }
    EXPECT_EQ(readRequest(buildQuery(true, 3), true)->kind, Request::Kind::StatusQuery);
    // A bare action on an enveloped layout is not obeyed; the unlock always travels bare.
    EXPECT_FALSE(readRequest(buildAction(Action::Stop), true));
    EXPECT_EQ(readRequest(buildUnlock(), true)->kind, Request::Kind::Unlock);
}

TEST(FrameCodec, BuiltStatusDecodesToTheSameFieldsForEveryBeltState) {
    for (const auto state : {BeltState::Stopped, BeltState::Starting, BeltState::Running, BeltState::Paused}) {
        StatusFields fields;
        // Raw fields are in thousandths: 2750 must come back as 2.75 km/h, and a duration of
        // 61'500 as 61.5 s.
        fields.speed = 2750;
        fields.steps = 99;
        fields.duration = 61'500;
        fields.flags = beltBits(state);
        // parseStatus refuses a wrong checksum, so getting a status at all also shows that
        // buildStatus wrote a valid one and that the envelope is accepted.
        const auto status = parseStatus(envelope(buildStatus(fields), 200));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->belt, state);
        EXPECT_DOUBLE_EQ(status->speedKmh, 2.75);
        EXPECT_EQ(status->steps, 99u);
        EXPECT_DOUBLE_EQ(status->durationS, 61.5);
    }
}

}  // namespace
}  // namespace ambla::pad

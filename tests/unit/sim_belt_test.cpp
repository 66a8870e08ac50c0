// The simulated belt seen from the wire: what it answers, how it obeys action frames and how
// its walk adds up, with time passed in by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ble/sim/belt.hpp"
#include "pad/action.hpp"
#include "pad/frames.hpp"
#include "pad/status.hpp"
#include "sim_test_frames.hpp"

namespace ambla::ble::sim {
namespace {

using namespace std::chrono_literals;

const Bytes kQuery{0x6A, 0x05, 0xFD, 0xF8, 0x43};
const Bytes kUnlock{0x6B, 0x05, 0x9D, 0x98, 0x43};

// Each step shifts the value up one byte and adds the next, so 0x17 0x70 gives 0x17 * 256 + 0x70 =
// 6000. Four bytes fill the result, and the frame must hold offset + size bytes.
std::uint32_t bigEndian(const Bytes& frame, std::size_t offset, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | frame[offset + i];
    return value;
}

// The fields a controller reads from a status frame, at their wire offsets.
struct Reading {
    // Speeds are in metres per hour and distance in metres. The unit of duration depends on the
    // firmware: milliseconds in the default frame, seconds before firmware 20.
    std::uint32_t speed, target, distance, steps, kcal, duration, firmware, flags, maxSpeed;
};

// The checks use EXPECT, so a malformed frame is reported and its fields are still read. The last
// byte read is number 28, which the shortest frame of 31 bytes also has.
Reading read(const Bytes& frame) {
    EXPECT_TRUE(pad::isWellFormed(frame));
    EXPECT_EQ(frame[0], 0x68);
    return {bigEndian(frame, 3, 2),
            bigEndian(frame, 5, 2),
            bigEndian(frame, 7, 4),
            bigEndian(frame, 14, 4),
            bigEndian(frame, 18, 2),
            bigEndian(frame, 20, 4),
            frame[25],
            frame[26],
            bigEndian(frame, 27, 2)};
}

using testing::action;

Bytes enveloped(const Bytes& frame, std::uint8_t sequence = 7) {
    return pad::envelope(frame, sequence);
}

// Command codes sent in an action frame. The next line holds the flag values that come back in
// byte 26 of a status frame; the two sets are unrelated numbers.
constexpr std::uint8_t kStart = 4, kPause = 2, kStop = 0;
constexpr std::uint8_t kStarting = 0x18, kRunning = 0x08, kPaused = 0x10, kStopped = 0x00;

// The belt has no clock of its own here: each call carries the time, so an hour of walking takes
// no real time. Tests give times as offsets from t0 and must move forward through them.
class BeltTest : public ::testing::Test {
protected:
    SimClock::time_point at(SimClock::duration elapsed) const { return t0 + elapsed; }
    // Action and unlock frames get no reply, so send fails the test if write returns a value.
    // Queries have to call belt.write directly.
    void send(const Bytes& frame, SimClock::duration when) { EXPECT_FALSE(belt.write(frame, false, at(when))); }
    Reading statusAt(SimClock::duration when) { return read(belt.status(at(when))); }

    // Declared before the belt because members are initialised in declaration order and the belt's
    // constructor takes t0.
    const SimClock::time_point t0 = SimClock::time_point{} + 1h;
    Belt belt{BeltSettings{}, t0};
};

TEST_F(BeltTest, AStatusQueryOfAStoppedBeltGetsTheDefaultFiftyTwoByteFrame) {
    // All bytes but those set below are zero. The second to last is the checksum: 0x34 ^ 0x1B ^
    // 0x17 ^ 0x70 = 0x48.
    Bytes expected(52, 0);
    expected[0] = 0x68;
    expected[1] = 0x34;
    expected[25] = 0x1B;  // firmware 27
    expected[27] = 0x17;  // 6000 m/h
    expected[28] = 0x70;
    expected[50] = 0x48;
    expected[51] = 0x43;
    EXPECT_EQ(belt.write(kQuery, false, t0), std::optional<Bytes>(expected));
}

TEST(BeltRequests, EachLayoutAnswersOnlyTheFormItsFirmwareReads) {
    Bytes badChecksum = kQuery;
    badChecksum[3] = 0xF7;
    Bytes badTerminator = kQuery;
    badTerminator[4] = 0x44;
    // The checksum is recomputed for the false length, 0x06 ^ 0xFD, so the length is the one thing
    // wrong and a rejection cannot come from the checksum.
    Bytes wrongLength = kQuery;
    wrongLength[1] = 0x06;
    wrongLength[3] = 0x06 ^ 0xFD;
    // Byte 3 of the envelope is the length of the frame inside. Raising it from 5 to 6 promises
    // one byte more than follows. The next variant does the reverse, with an extra byte after the
    // promised five, and is accepted.
    Bytes announcesMore = enveloped(kQuery);
    announcesMore[3] = 6;
    Bytes trailing = enveloped(kQuery);
    trailing.push_back(0x00);
    Bytes secondByteSet = enveloped(kQuery);
    secondByteSet[1] = 0x01;
    // A well-formed stop action: it is a valid frame, yet it must produce no answer.
    Bytes actionAsQuery = action(kStop);

    struct Case {
        const char* what;
        Bytes value;
        bool envelopedLayout;
        bool answered;
    };
    const std::vector<Case> cases{
        {"bare query, bare layout", kQuery, false, true},
        {"enveloped query, enveloped layout", enveloped(kQuery), true, true},
        {"bare query, enveloped layout", kQuery, true, false},
        {"enveloped query, bare layout", enveloped(kQuery), false, false},
        {"wrong checksum", badChecksum, false, false},
        {"wrong terminator", badTerminator, false, false},
        {"declared length differs from the bytes", wrongLength, false, false},
        {"wrong checksum inside the envelope", enveloped(badChecksum), true, false},
        {"envelope announcing more than it holds", announcesMore, true, false},
        {"bytes after the announced frame", trailing, true, true},
        {"envelope whose second byte is not zero", secondByteSet, true, false},
        {"unlock frame", kUnlock, false, false},
        {"bare unlock frame on an enveloped layout", kUnlock, true, false},
        {"action frame", actionAsQuery, false, false},
        {"empty value", Bytes{}, false, false},
        {"truncated query", Bytes{0x6A, 0x05, 0xFD}, false, false},
    };
    for (const auto& c : cases) {
        // A new belt for each case keeps one frame from affecting the outcome of the next.
        Belt belt{BeltSettings{}, SimClock::time_point{}};
        EXPECT_EQ(belt.write(c.value, c.envelopedLayout, SimClock::time_point{}).has_value(), c.answered) << c.what;
    }
}

// The flags are read back through enveloped queries, which shows both steps: still stopped after
// the bare start, counting down after the enveloped one.
TEST(BeltRequests, AnEnvelopedLayoutObeysEnvelopedActionsAndAcceptsTheBareUnlock) {
    const auto t0 = SimClock::time_point{};
    Belt belt{BeltSettings{}, t0};
    EXPECT_FALSE(belt.write(kUnlock, true, t0));
    EXPECT_FALSE(belt.write(action(kStart, 3000), true, t0));  // bare: not for this layout
    EXPECT_EQ(read(*belt.write(enveloped(kQuery), true, t0)).flags, kStopped);
    EXPECT_FALSE(belt.write(enveloped(action(kStart, 3000)), true, t0));
    EXPECT_EQ(read(*belt.write(enveloped(kQuery), true, t0)).flags, kStarting);
}

TEST(BeltRequests, AFrameWithABadChecksumOrTerminatorIsNotObeyed) {
    const auto t0 = SimClock::time_point{};
    Bytes badChecksum = action(kStart, 3000);
    // Byte 21 holds the checksum and byte 22 the terminator. Flipping one bit of the checksum is
    // enough to have the frame dropped.
    badChecksum[21] ^= 0x01;
    Bytes badTerminator = action(kStart, 3000);
    badTerminator[22] = 0x00;
    Belt belt{BeltSettings{}, t0};
    belt.write(badChecksum, false, t0);
    belt.write(badTerminator, false, t0);
    // Five seconds is past the 3 s countdown, so a start that had been obeyed would show as
    // running by now. The target is checked too, since it would be stored at once.
    EXPECT_EQ(read(belt.status(t0 + 5s)).flags, kStopped);
    EXPECT_EQ(read(belt.status(t0 + 5s)).target, 0u);
}

// The target shows from the start of the countdown, but speed and duration stay at zero until it
// ends at 3 s. From there speed gains 500 m/h each second: 2.5 s later it is 1250, and after 6 s
// it reaches 3000 and stays.
TEST_F(BeltTest, StartCountsDownThenRampsHalfAKilometrePerHourEachSecond) {
    send(action(kStart, 3000), 0s);
    const auto starting = statusAt(2900ms);
    EXPECT_EQ(starting.flags, kStarting);
    EXPECT_EQ(starting.speed, 0u);
    EXPECT_EQ(starting.target, 3000u);
    EXPECT_EQ(starting.duration, 0u);

    EXPECT_EQ(statusAt(3s).flags, kRunning);
    EXPECT_EQ(statusAt(4s).speed, 500u);
    EXPECT_EQ(statusAt(5s + 500ms).speed, 1250u);
    EXPECT_EQ(statusAt(9s).speed, 3000u);
    EXPECT_EQ(statusAt(60s).speed, 3000u);
}

// A target above the range becomes 6000 and one below it becomes 1000, so a start with speed 0
// runs the belt at its slowest and does not stop it.
TEST_F(BeltTest, TargetsAreHeldWithinTheMotorsRange) {
    send(action(kStart, 9000), 0s);
    EXPECT_EQ(statusAt(1s).target, 6000u);
    EXPECT_EQ(statusAt(30s).speed, 6000u);
    send(action(kStart, 0), 30s);
    EXPECT_EQ(statusAt(31s).target, 1000u);
    EXPECT_EQ(statusAt(60s).speed, 1000u);
}

// Slowing to a new target uses the same 500 m/h per second as speeding up: 4000 to 3500 after one
// second, 2500 after three. The flags stay at running throughout, which rules out a second
// countdown.
TEST_F(BeltTest, ASpeedChangeWhileRunningRampsWithoutANewCountdown) {
    send(action(kStart, 4000), 0s);
    EXPECT_EQ(statusAt(20s).speed, 4000u);
    send(action(kStart, 2500), 20s);
    const auto slowing = statusAt(21s);
    EXPECT_EQ(slowing.flags, kRunning);
    EXPECT_EQ(slowing.speed, 3500u);
    EXPECT_EQ(statusAt(23s).speed, 2500u);
    EXPECT_EQ(statusAt(40s).speed, 2500u);
}

TEST_F(BeltTest, RunningCountsDistanceTimeStepsAndEnergy) {
    send(action(kStart, 3000), 0s);
    // 3 s countdown, then 20 minutes of running: a 6 s ramp over 2.5 m and 1194 s at 3 km/h.
    const auto walk = statusAt(1200s + 3s);
    EXPECT_EQ(walk.duration, 1'200'000u);
    // The exact sum is 997.5 m, and the frame carries whole metres, rounded down.
    EXPECT_EQ(walk.distance, 997u);  // 2.5 + 995 m
    // Steps over 20 minutes give steps per minute. The test accepts a wide band so that it does
    // not fix the stride model.
    const double cadence = walk.steps / 20.0;
    EXPECT_GT(cadence, 80.0);
    EXPECT_LT(cadence, 130.0);
    // Walking burns roughly 0.4 to 0.7 kcal per kilogram and kilometre.
    EXPECT_GE(walk.kcal, static_cast<std::uint32_t>(0.4 * 80 * 0.997));
    // For 80 kg over 0.997 km the two bounds come to 31 and 55 kcal once cut to whole numbers.
    EXPECT_LE(walk.kcal, static_cast<std::uint32_t>(0.7 * 80 * 0.997));
}

// The belts differ in nothing but the weight in their start frame, 50 and 100 kg, so distance must
// match and energy must double.
TEST(BeltCounters, EnergyFollowsTheWeightOfTheLastActionFrame) {
    const auto t0 = SimClock::time_point{};
    Belt light{BeltSettings{}, t0}, heavy{BeltSettings{}, t0};
    light.write(action(kStart, 5000, 50), false, t0);
    heavy.write(action(kStart, 5000, 100), false, t0);
    const auto lightWalk = read(light.status(t0 + 3600s));
    const auto heavyWalk = read(heavy.status(t0 + 3600s));
    EXPECT_EQ(lightWalk.distance, heavyWalk.distance);
    // Each reading is a whole number. Rounding the light belt down can lose nearly 1 kcal, which
    // doubling turns into nearly 2, hence the tolerance.
    EXPECT_NEAR(heavyWalk.kcal, 2.0 * lightWalk.kcal, 2.0);
}

// A pause slows the belt by 1000 m/h per second, twice the rate of a speed change, so it stands
// still at 64 s. The metres covered while coasting are not counted: the totals at 120 s equal
// those at the moment of the pause. The target is kept as well.
TEST_F(BeltTest, PauseCoastsDownAndHoldsTheWalkUntilStartResumesIt) {
    send(action(kStart, 4000), 0s);
    const auto before = statusAt(60s);
    send(action(kPause), 60s);
    EXPECT_EQ(statusAt(61s).flags, kPaused);
    EXPECT_EQ(statusAt(61s).speed, 3000u);  // coasting down
    const auto held = statusAt(120s);
    EXPECT_EQ(held.speed, 0u);
    EXPECT_EQ(held.distance, before.distance);
    EXPECT_EQ(held.steps, before.steps);
    EXPECT_EQ(held.kcal, before.kcal);
    EXPECT_EQ(held.duration, before.duration);
    EXPECT_EQ(held.target, 4000u);

    send(action(kStart, 4000), 120s);
    EXPECT_EQ(statusAt(122s).flags, kStarting);
    EXPECT_EQ(statusAt(122s).duration, before.duration);
    const auto resumed = statusAt(200s);
    EXPECT_EQ(resumed.flags, kRunning);
    // The restart at 120 s has its own 3 s countdown, so running resumes at 123 s and adds 77 s by
    // 200 s. Neither the pause nor the countdown counts as walking time.
    EXPECT_EQ(resumed.duration, before.duration + 77'000u);
    EXPECT_GT(resumed.distance, before.distance);
}

// Stopping changes three things at different moments. Flags and target drop to zero at once, speed
// falls by 1000 m/h per second from 5000 to stand at 105 s, and the totals are cleared when it
// gets there.
TEST_F(BeltTest, StopCoastsDownThenClearsTheWalk) {
    send(action(kStart, 5000), 0s);
    const auto before = statusAt(100s);
    send(action(kStop), 100s);
    const auto coasting = statusAt(101s);
    EXPECT_EQ(coasting.flags, kStopped);
    EXPECT_EQ(coasting.speed, 4000u);
    EXPECT_EQ(coasting.target, 0u);
    EXPECT_EQ(coasting.distance, before.distance);  // the walk shows until the belt stands still

    const auto still = statusAt(106s);
    EXPECT_EQ(still.speed, 0u);
    EXPECT_EQ(still.distance, 0u);
    EXPECT_EQ(still.steps, 0u);
    EXPECT_EQ(still.kcal, 0u);
    EXPECT_EQ(still.duration, 0u);
}

// At 101 s the old walk is still coasting at 4000 m/h and its totals are not yet cleared. The new
// start must clear them itself, or they would carry over. Its countdown ends at 104 s, so 114 s
// shows 10 s of walking.
TEST_F(BeltTest, AStartDuringTheCoastDownBeginsAFreshWalk) {
    send(action(kStart, 5000), 0s);
    send(action(kStop), 100s);
    send(action(kStart, 3000), 101s);
    const auto fresh = statusAt(101s);
    EXPECT_EQ(fresh.flags, kStarting);
    EXPECT_EQ(fresh.distance, 0u);
    EXPECT_EQ(fresh.duration, 0u);
    EXPECT_EQ(statusAt(114s).duration, 10'000u);
}

// A pause or stop on a belt at rest, and the unknown command 7, must leave no trace. The target
// stays 0, so the 3000 sent with command 7 was not kept for later.
TEST_F(BeltTest, CommandsThatDoNotApplyChangeNothing) {
    send(action(kPause), 0s);
    send(action(kStop), 0s);
    send(action(7, 3000), 0s);
    const auto idle = statusAt(10s);
    EXPECT_EQ(idle.flags, kStopped);
    EXPECT_EQ(idle.target, 0u);
    send(kUnlock, 10s);
    EXPECT_EQ(statusAt(20s).flags, kStopped);
}

// A belt at rest has no periodic status to give. Countdown, running, pause and coast-down all
// produce one, even a pause long after the belt stands still. After a stop from 2000 m/h, the
// report at 32 s carries the cleared totals, and silence follows.
TEST_F(BeltTest, NotifiesOnItsOwnWhileBusyAndOnceMoreWhenStill) {
    EXPECT_FALSE(belt.periodicStatus(at(1s)));
    send(action(kStart, 2000), 1s);
    EXPECT_EQ(read(*belt.periodicStatus(at(2s))).flags, kStarting);
    EXPECT_EQ(read(*belt.periodicStatus(at(10s))).flags, kRunning);
    send(action(kPause), 10s);
    EXPECT_EQ(read(*belt.periodicStatus(at(20s))).flags, kPaused);
    send(action(kStart, 2000), 20s);
    EXPECT_TRUE(belt.periodicStatus(at(30s)));
    send(action(kStop), 30s);
    EXPECT_EQ(read(*belt.periodicStatus(at(31s))).speed, 1000u);  // still coasting
    // The frame with everything at zero is given once. A controller that missed it would have to
    // send a query, since the next calls return nothing.
    const auto last = belt.periodicStatus(at(32s));
    ASSERT_TRUE(last);
    EXPECT_EQ(read(*last).speed, 0u);
    EXPECT_EQ(read(*last).distance, 0u);
    EXPECT_FALSE(belt.periodicStatus(at(33s)));
    EXPECT_FALSE(belt.periodicStatus(at(40s)));
}

// An older firmware with the shortest frame and a higher motor limit. The 8000 m/h target would be
// cut to 6000 under the default settings.
TEST(BeltSettingsOnTheWire, FirmwareLengthMaximumAndDisplayUnitShowInTheFrame) {
    const auto t0 = SimClock::time_point{};
    BeltSettings old;
    old.firmware = 19;
    old.statusLength = 31;
    old.maxSpeed = 8000;
    Belt belt{old, t0};
    belt.write(action(kStart, 8000), false, t0);
    const auto frame = belt.status(t0 + 3s + 3600s);
    ASSERT_EQ(frame.size(), 31u);
    const auto reading = read(frame);
    EXPECT_EQ(reading.firmware, 19u);
    EXPECT_EQ(reading.duration, 3600u);  // seconds before firmware 20
    EXPECT_EQ(reading.maxSpeed, 8000u);
    EXPECT_EQ(reading.speed, 8000u);

    // Bit 3 of the command byte switches the display to miles; the wire stays metric.
    belt.write(action(kStart | 0x08, 8000), false, t0 + 3603s);
    const auto miles = read(belt.status(t0 + 3604s));
    EXPECT_EQ(miles.flags, 0x80 | kRunning);
    EXPECT_EQ(miles.speed, 8000u);
}

// The checksum skips the first byte, the checksum itself and the terminator: 0x05 ^ 0xFD = 0xF8
// for the query, 0x05 ^ 0x9D = 0x98 for the unlock. The envelope puts four bytes in front: 0x4D,
// zero, the sequence and the frame length.
TEST(Frames, ChecksumIsTheXorOfTheLengthThroughTheBodyAndEnvelopesCarryTheLength) {
    EXPECT_EQ(pad::frameChecksum(kQuery), 0xF8);
    EXPECT_EQ(pad::frameChecksum(kUnlock), 0x98);
    EXPECT_TRUE(pad::isWellFormed(action(kStart, 3250)));
    EXPECT_EQ(enveloped(kQuery, 1), (Bytes{0x4D, 0x00, 0x01, 0x05, 0x6A, 0x05, 0xFD, 0xF8, 0x43}));
    pad::StatusFields shortest;
    shortest.length = 31;
    const auto frame = pad::buildStatus(shortest);
    EXPECT_EQ(frame[1], 0x1F);
    EXPECT_EQ(frame[29], 0x63);
    EXPECT_EQ(frame[30], 0x43);
}

}  // namespace
}  // namespace ambla::ble::sim

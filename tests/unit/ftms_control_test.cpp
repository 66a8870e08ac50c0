// The fitness machine's control point as apps drive it: each request in each state of the
// belt and of control, with the result code it answers and what it does to the belt; and the
// machine status notifications the belt's own changes call for.
#include <gtest/gtest.h>

#include "ftms/control_point.hpp"

namespace ambla::ftms {
namespace {

using pad::BeltState;

constexpr auto S = ResultCode::Success;
constexpr auto NotPermitted = ResultCode::ControlNotPermitted;
constexpr auto Invalid = ResultCode::InvalidParameter;
constexpr auto Failed = ResultCode::OperationFailed;
constexpr auto Unsupported = ResultCode::OpCodeNotSupported;

BeltView belt(BeltState state, bool connected = true) {
    BeltView view;
    view.connected = connected;
    view.belt = state;
    view.targetKmh = 3.0;
    view.minKmh = 1.0;
    view.maxKmh = 6.0;
    return view;
}

TEST(ControlPoint, EachRequestInEachState) {
    struct Case {
        const char* what;
        bool granted;  // Request Control went first
        BeltView view;
        Bytes written;
        ResultCode result;
        BeltOrder order;
        double kmh;
        Bytes status;  // notified by the control point itself; empty: none
    } cases[] = {
        // Before Request Control only Request Control is answered with success.
        {"start before control", false, belt(BeltState::Stopped), {0x07}, NotPermitted, BeltOrder::None, 0, {}},
        {"stop before control", false, belt(BeltState::Running), {0x08, 0x01}, NotPermitted, BeltOrder::None, 0, {}},
        {"speed before control", false, belt(BeltState::Running), {0x02, 0xF4, 0x01}, NotPermitted, BeltOrder::None, 0, {}},
        {"reset before control", false, belt(BeltState::Running), {0x01}, NotPermitted, BeltOrder::None, 0, {}},
        {"request control", false, belt(BeltState::Stopped), {0x00}, S, BeltOrder::None, 0, {}},
        {"request control again", true, belt(BeltState::Running), {0x00}, S, BeltOrder::None, 0, {}},
        // Unknown op codes and empty writes, whatever the control.
        {"unknown op code", false, belt(BeltState::Running), {0x03, 0x10}, Unsupported, BeltOrder::None, 0, {}},
        {"inclination, not supported", true, belt(BeltState::Running), {0x03, 0x10, 0x00}, Unsupported, BeltOrder::None, 0, {}},
        {"empty write", true, belt(BeltState::Running), {}, Unsupported, BeltOrder::None, 0, {}},
        // Parameters.
        {"speed cut short", true, belt(BeltState::Running), {0x02, 0xF4}, Invalid, BeltOrder::None, 0, {}},
        {"speed above the maximum", true, belt(BeltState::Running), {0x02, 0x6C, 0x02}, Invalid, BeltOrder::None, 0, {}},
        {"speed below the minimum", true, belt(BeltState::Running), {0x02, 0x32, 0x00}, Invalid, BeltOrder::None, 0, {}},
        {"stop with an unknown parameter", true, belt(BeltState::Running), {0x08, 0x03}, Invalid, BeltOrder::None, 0, {}},
        {"start with a parameter", true, belt(BeltState::Stopped), {0x07, 0x01}, Invalid, BeltOrder::None, 0, {}},
        // Orders on a connected belt.
        {"speed on a running belt", true, belt(BeltState::Running), {0x02, 0xF4, 0x01}, S, BeltOrder::SetSpeed, 5.0, {}},
        {"speed at the maximum", true, belt(BeltState::Running), {0x02, 0x58, 0x02}, S, BeltOrder::SetSpeed, 6.0, {}},
        {"speed on a standing belt is kept, not sent", true, belt(BeltState::Stopped), {0x02, 0xF4, 0x01}, S,
         BeltOrder::None, 0, {0x05, 0xF4, 0x01}},
        {"start a standing belt at its own target", true, belt(BeltState::Stopped), {0x07}, S, BeltOrder::Start, 3.0, {}},
        {"resume a paused belt", true, belt(BeltState::Paused), {0x07}, S, BeltOrder::Start, 3.0, {}},
        {"start a running belt: nothing to do", true, belt(BeltState::Running), {0x07}, S, BeltOrder::None, 0, {}},
        {"stop", true, belt(BeltState::Running), {0x08, 0x01}, S, BeltOrder::Stop, 0, {}},
        {"pause", true, belt(BeltState::Running), {0x08, 0x02}, S, BeltOrder::Pause, 0, {}},
        {"stop a belt the last reading shows standing", true, belt(BeltState::Stopped), {0x08, 0x01}, S, BeltOrder::Stop, 0, {}},
        {"reset", true, belt(BeltState::Running), {0x01}, S, BeltOrder::None, 0, {0x01}},
        // Without a treadmill, orders fail.
        {"start without a treadmill", true, belt(BeltState::Stopped, false), {0x07}, Failed, BeltOrder::None, 0, {}},
        {"stop without a treadmill", true, belt(BeltState::Stopped, false), {0x08, 0x01}, Failed, BeltOrder::None, 0, {}},
        {"speed without a treadmill", true, belt(BeltState::Stopped, false), {0x02, 0xF4, 0x01}, Failed, BeltOrder::None, 0, {}},
    };
    for (const auto& c : cases) {
        ControlPoint point;
        if (c.granted) {
            ASSERT_EQ(point.handle(Bytes{0x00}, c.view).result, S);
        }
        const auto outcome = point.handle(c.written, c.view);
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(outcome.order, c.order) << c.what;
        if (c.order == BeltOrder::Start || c.order == BeltOrder::SetSpeed) {
            EXPECT_DOUBLE_EQ(outcome.kmh, c.kmh) << c.what;
        }
        EXPECT_EQ(outcome.status.value_or(Bytes{}), c.status) << c.what;
        // The answer: response code, the request's op code, the result.
        const std::uint8_t opCode = c.written.empty() ? 0 : c.written[0];
        EXPECT_EQ(outcome.response(), (Bytes{0x80, opCode, static_cast<std::uint8_t>(c.result)})) << c.what;
    }
}

TEST(ControlPoint, ControlLastsUntilResetOrRelease) {
    ControlPoint point;
    const auto standing = belt(BeltState::Stopped);
    EXPECT_EQ(point.handle(Bytes{0x00}, standing).result, S);
    EXPECT_TRUE(point.controlled());
    EXPECT_EQ(point.handle(Bytes{0x01}, standing).result, S);
    EXPECT_FALSE(point.controlled());
    EXPECT_EQ(point.handle(Bytes{0x07}, standing).result, NotPermitted);

    EXPECT_EQ(point.handle(Bytes{0x00}, standing).result, S);
    point.release();
    EXPECT_EQ(point.handle(Bytes{0x08, 0x01}, standing).result, NotPermitted);
}

TEST(ControlPoint, ASpeedSetOnAStandingBeltStartsIt) {
    ControlPoint point;
    const auto standing = belt(BeltState::Stopped);
    ASSERT_EQ(point.handle(Bytes{0x00}, standing).result, S);
    ASSERT_EQ(point.handle(Bytes{0x02, 0xC2, 0x01}, standing).order, BeltOrder::None);  // 4.50 km/h, kept
    const auto started = point.handle(Bytes{0x07}, standing);
    EXPECT_EQ(started.order, BeltOrder::Start);
    EXPECT_DOUBLE_EQ(started.kmh, 4.5);
    // Used once: a later start goes at the treadmill's own target.
    EXPECT_DOUBLE_EQ(point.handle(Bytes{0x07}, standing).kmh, 3.0);

    // A stop forgets a speed kept for the next start.
    ASSERT_EQ(point.handle(Bytes{0x02, 0xC2, 0x01}, standing).result, S);
    ASSERT_EQ(point.handle(Bytes{0x08, 0x01}, standing).order, BeltOrder::Stop);
    EXPECT_DOUBLE_EQ(point.handle(Bytes{0x07}, standing).kmh, 3.0);
}

TEST(MachineStatus, TheBeltsChangesWhoeverMadeThem) {
    struct Step {
        BeltState belt;
        double targetKmh;
        std::vector<Bytes> told;
    } steps[] = {
        {BeltState::Stopped, 3.0, {}},                            // the first reading tells nothing
        {BeltState::Stopped, 3.0, {}},                            // nor does the same again
        {BeltState::Starting, 3.0, {{0x04}}},                     // started
        {BeltState::Running, 3.0, {}},                            // still moving
        {BeltState::Running, 4.5, {{0x05, 0xC2, 0x01}}},          // target changed
        {BeltState::Paused, 4.5, {{0x02, 0x02}}},                 // paused
        {BeltState::Running, 4.5, {{0x04}}},                      // resumed
        {BeltState::Stopped, 0.0, {{0x02, 0x01}}},                // stopped; a zero target is no target
        {BeltState::Running, 2.0, {{0x04}, {0x05, 0xC8, 0x00}}},  // started at another speed
        {BeltState::Paused, 2.0, {{0x02, 0x02}}},
        {BeltState::Stopped, 2.0, {{0x02, 0x01}}},                // from paused to stopped: the walk ends
    };
    MachineStatus status;
    int index = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(status.observe(step.belt, step.targetKmh), step.told) << "step " << index;
        ++index;
    }
    // A new treadmill starts afresh.
    status.forget();
    EXPECT_TRUE(status.observe(BeltState::Running, 5.0).empty());
}

}  // namespace
}  // namespace ambla::ftms

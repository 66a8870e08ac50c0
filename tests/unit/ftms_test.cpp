// The fitness machine and running speed values, byte by byte, as the Bluetooth SIG
// lays them out (flags, field order, units), and the control point's answers.
#include <gtest/gtest.h>

#include "ftms/fitness_machine.hpp"

namespace ambla::ftms {
namespace {

TEST(FitnessMachine, CharacteristicValues) {
    struct Case {
        const char* what;
        Bytes actual, expected;
    } cases[] = {
        // Features: total distance (bit 2), expended energy (bit 9), elapsed time (bit 12);
        // target settings: speed (bit 0).
        {"feature", fitnessMachineFeature(), {0x04, 0x12, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        // Flags 0x0484 (bit 0 clear: speed present), 5.00 km/h = 500, 1234 m on 24 bits, 56 kcal,
        // per hour and per minute not available, 600 s.
        {"treadmill data",
         treadmillData({5.0, 1234, 56, 600, 0}),
         {0x84, 0x04, 0xF4, 0x01, 0xD2, 0x04, 0x00, 0x38, 0x00, 0xFF, 0xFF, 0xFF, 0x58, 0x02}},
        // Figures beyond a field are capped, never wrapped; the total energy stays below the
        // "not available" value.
        {"treadmill data, capped",
         treadmillData({700.0, 0x2000000, 70000, 70000, 0}),
         {0x84, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"treadmill data, standing", treadmillData({}),
         {0x84, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        // 1.00 to 6.00 km/h by 0.10 km/h.
        {"speed range", supportedSpeedRange(1.0, 6.0), {0x64, 0x00, 0x58, 0x02, 0x0A, 0x00}},
        {"service data", advertisedServiceData(), {0x01, 0x01, 0x00}},
        {"status reset", statusReset(), {0x01}},
        {"status stopped", statusStoppedOrPaused(false), {0x02, 0x01}},
        {"status paused", statusStoppedOrPaused(true), {0x02, 0x02}},
        {"status started", statusStartedOrResumed(), {0x04}},
        {"status target speed", statusTargetSpeedChanged(4.5), {0x05, 0xC2, 0x01}},
        // RSC: total distance present (bit 1), walking; 5 km/h = 1.389 m/s = 356/256; cadence
        // 100/min; 1234 m = 12340 tenths.
        {"rsc walking", rscMeasurement(5.0, 100, 1234), {0x02, 0x64, 0x01, 0x64, 0x34, 0x30, 0x00, 0x00}},
        // Running from 7 km/h: the status bit (bit 2) set.
        {"rsc running", rscMeasurement(8.0, 150, 0), {0x06, 0x39, 0x02, 0x96, 0x00, 0x00, 0x00, 0x00}},
        {"rsc feature", rscFeature(), {0x06, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(FitnessMachine, ControlPointRequests) {
    struct Case {
        Bytes written;
        bool valid;
        std::uint8_t opCode;
        double targetKmh;
        bool pause;
    } cases[] = {
        {{0x00}, true, 0x00, 0, false},
        {{0x01}, true, 0x01, 0, false},
        {{0x02, 0xF4, 0x01}, true, 0x02, 5.0, false},
        {{0x02, 0xF4}, false, 0x02, 0, false},  // speed cut short
        {{0x07}, true, 0x07, 0, false},
        {{0x08, 0x01}, true, 0x08, 0, false},
        {{0x08, 0x02}, true, 0x08, 0, true},
        {{0x08, 0x03}, false, 0x08, 0, false},
        {{0x08}, false, 0x08, 0, false},
        {{0x00, 0x00}, false, 0x00, 0, false},  // request control takes no parameter
        {{0x03, 0x10, 0x00}, false, 0x03, 0, false},  // inclination: not a treadmill of ours
    };
    for (const auto& c : cases) {
        auto request = readControlRequest(c.written);
        ASSERT_TRUE(request);
        EXPECT_EQ(hasValidParameter(c.written), c.valid) << int(c.written[0]);
        EXPECT_EQ(request->opCode, c.opCode);
        EXPECT_DOUBLE_EQ(request->targetKmh, c.targetKmh);
        EXPECT_EQ(request->pause, c.pause);
    }
    EXPECT_FALSE(readControlRequest(Bytes{}));
    EXPECT_EQ(controlResponse(0x00, ResultCode::Success), (Bytes{0x80, 0x00, 0x01}));
    EXPECT_EQ(controlResponse(0x07, ResultCode::ControlNotPermitted), (Bytes{0x80, 0x07, 0x05}));
    EXPECT_EQ(controlResponse(0x03, ResultCode::OpCodeNotSupported), (Bytes{0x80, 0x03, 0x02}));
    EXPECT_EQ(controlResponse(0x02, ResultCode::InvalidParameter), (Bytes{0x80, 0x02, 0x03}));
    EXPECT_EQ(controlResponse(0x08, ResultCode::OperationFailed), (Bytes{0x80, 0x08, 0x04}));
}

TEST(FitnessMachine, CadenceFromTheStepCounter) {
    CadenceMeter meter;
    EXPECT_EQ(meter.update(0, 0, 4.0), 0) << "one reading is no cadence yet";
    EXPECT_EQ(meter.update(20, 10, 4.0), 120);
    EXPECT_EQ(meter.update(40, 20, 4.0), 120);
    EXPECT_EQ(meter.update(55, 30, 4.0), 90) << "the window follows the last 10 s or so";
    EXPECT_EQ(meter.update(55, 31, 0.0), 0) << "a standing belt has no cadence";
    EXPECT_EQ(meter.update(3, 2, 4.0), 0) << "a counter that restarted opens a new window";
    EXPECT_EQ(meter.update(13, 7, 4.0), 120);
}

}  // namespace
}  // namespace ambla::ftms

// The Bluetooth SIG's Fitness Machine Service (0x1826) and Running Speed and Cadence Service
// (0x1814) as a treadmill serves them: the values of their characteristics, and the control
// point's requests and answers. Pure encoding, field names and units as the Bluetooth SIG
// defines them; the GATT server that carries them calls these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ambla::ftms {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kFitnessMachineService = 0x1826;
inline constexpr std::uint16_t kFitnessMachineFeature = 0x2ACC;
inline constexpr std::uint16_t kTreadmillData = 0x2ACD;
inline constexpr std::uint16_t kSupportedSpeedRange = 0x2AD4;
inline constexpr std::uint16_t kFitnessMachineControlPoint = 0x2AD9;
inline constexpr std::uint16_t kFitnessMachineStatus = 0x2ADA;
inline constexpr std::uint16_t kRunningSpeedAndCadenceService = 0x1814;
inline constexpr std::uint16_t kRscMeasurement = 0x2A53;
inline constexpr std::uint16_t kRscFeature = 0x2A54;
inline constexpr std::uint16_t kDeviceInformationService = 0x180A;

// What a treadmill shows of a walk, in the page's units.
struct Figures {
    double speedKmh = 0;
    std::uint32_t distanceM = 0;
    std::uint32_t kcal = 0;
    std::uint32_t elapsedS = 0;
    std::uint32_t steps = 0;
};

// Fitness Machine Feature: total distance, expended energy, elapsed time; speed target setting.
Bytes fitnessMachineFeature();
// Treadmill Data: instantaneous speed, total distance, expended energy (total only; per hour
// and per minute "not available"), elapsed time. Values beyond a field's range are capped.
Bytes treadmillData(const Figures& figures);
// Supported Speed Range in 0.01 km/h, with a 0.1 km/h increment.
Bytes supportedSpeedRange(double minKmh, double maxKmh);
// Service data of the advertisement: fitness machine available, treadmill supported.
Bytes advertisedServiceData();

// The control point.
enum class OpCode : std::uint8_t {
    RequestControl = 0x00,
    Reset = 0x01,
    SetTargetSpeed = 0x02,
    StartOrResume = 0x07,
    StopOrPause = 0x08,
    ResponseCode = 0x80,
};
enum class ResultCode : std::uint8_t {
    Success = 0x01,
    OpCodeNotSupported = 0x02,
    InvalidParameter = 0x03,
    OperationFailed = 0x04,
    ControlNotPermitted = 0x05,
};

// One request written to the control point, as read from its bytes.
struct ControlRequest {
    std::uint8_t opCode = 0;
    double targetKmh = 0;      // SetTargetSpeed
    bool pause = false;        // StopOrPause: 0x02 pauses, 0x01 stops
};
// nullopt for an empty write (answered as an unsupported op code with op code 0).
std::optional<ControlRequest> readControlRequest(std::span<const std::uint8_t> value);
// Whether the parameter of a known request has the length and value the Bluetooth SIG defines for it.
bool hasValidParameter(std::span<const std::uint8_t> value);
Bytes controlResponse(std::uint8_t requestOpCode, ResultCode result);

// Fitness Machine Status notifications.
Bytes statusReset();
Bytes statusStoppedOrPaused(bool paused);
Bytes statusStartedOrResumed();
Bytes statusTargetSpeedChanged(double kmh);

// RSC Measurement: instantaneous speed (1/256 m/s), cadence (steps per minute), total distance
// (1/10 m), walking (the status bit clear) below 7 km/h.
Bytes rscMeasurement(double speedKmh, std::uint8_t cadencePerMinute, std::uint32_t distanceM);
// RSC Feature: total distance and walking-or-running status supported.
Bytes rscFeature();

// Steps per minute from two readings of the step counter; 0 before there are two, and when
// the belt stands.
class CadenceMeter {
public:
    // `steps` and `seconds` as the treadmill counts them; the cadence spans about the last 10 s.
    std::uint8_t update(std::uint32_t steps, double seconds, double speedKmh);

private:
    struct Reading {
        std::uint32_t steps;
        double seconds;
    };
    std::vector<Reading> window_;
};

}  // namespace ambla::ftms

// The simulated Bluetooth central: scans, connects and talks GATT to the peripherals of a
// scenario, with the platform's behaviour and its failures. Built by makeSimulatedCentral.
#pragma once

#include <chrono>
#include <memory>

#include "ble/central.hpp"
#include "ble/sim/scenario.hpp"

namespace ambla::ble::sim {

struct SimTiming {
    std::chrono::milliseconds connectTimeout{10'000};    // the platform's own limit
    std::chrono::milliseconds advertisingInterval{150};  // between two reports of one peripheral
    std::chrono::milliseconds notifyPeriod{1'000};       // status frames the belt sends by itself
};

// A central over a scenario already in memory; start() fails only on the adapter fault.
std::unique_ptr<Central> makeSimulatedCentral(Scenario scenario, SimTiming timing = {});

}  // namespace ambla::ble::sim

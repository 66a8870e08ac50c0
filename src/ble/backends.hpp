// Factories of the BLE central backends. The entry picks one at start: the platform's own
// by default, the simulated treadmills when AMBLA_BLE=sim.
#pragma once

#include <memory>
#include <string>

#include "ble/central.hpp"

namespace ambla::ble {

// Simulated treadmills: the default single PitPat, or the scenario of the JSON file at
// scenarioPath when it is not empty. A scenario that cannot be read makes start() fail.
std::unique_ptr<Central> makeSimulatedCentral(const std::string& scenarioPath);

// The platform's own Bluetooth stack (BlueZ over D-Bus on Linux, the Windows Runtime on Windows).
// adapter names the controller to use ("hci1", Linux only); empty: the first one.
std::unique_ptr<Central> makeNativeCentral(const std::string& adapter = "");

}  // namespace ambla::ble

// A treadmill reached through the runtime's BluetoothLEDevice: its link brought up, its services
// and characteristics, notifications delivered in order on one thread of ours, and its release.
#pragma once

#include <chrono>
#include <memory>

#include "ble/central.hpp"
#include "ble/winrt/runtime.hpp"
#include "ble/winrt/winrt_central.hpp"

namespace ambla::ble::winrt {

// Brings the link to `device` up before `deadline` (an uncached read of its services is what makes
// Windows connect); the device is released when the result goes.
Expected<std::unique_ptr<Device>> openDevice(Ref<IBluetoothLEDevice> device, Ref<ICryptographicBufferStatics> crypto,
                                             const Timing& timing, std::chrono::steady_clock::time_point deadline);

}  // namespace ambla::ble::winrt

// What the Windows Runtime's codes mean in the bridge's French messages, and Bluetooth addresses
// between the runtime's 64-bit integer and ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ble/central.hpp"
#include "ble/winrt/runtime.hpp"

namespace ambla::ble::winrt {

const char* bluetoothErrorText(BluetoothError error);
const char* gattStatusText(GattCommunicationStatus status);
// A call that did not complete: its time limit, or the runtime's error.
Error operationError(const AsyncOutcome& outcome, std::chrono::milliseconds limit);
// "what : the runtime's text for hr".
Error describedFailure(const std::string& what, HRESULT hr);

std::uint64_t addressValue(const DeviceAddress& address);
DeviceAddress deviceAddress(std::uint64_t value, bool random);

}  // namespace ambla::ble::winrt

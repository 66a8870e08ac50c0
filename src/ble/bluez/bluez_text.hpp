// BlueZ's texts turned into the central's values: addresses, characteristic flags, object
// handles, advertised names, and French descriptions of BlueZ and D-Bus errors.
// Pure functions, used by the BlueZ client and tested without a bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/central.hpp"

namespace ambla::ble::bluez {

// "AA:BB:CC:DD:EE:FF" with Device1's AddressType ("public" or "random").
std::optional<DeviceAddress> parseAddress(std::string_view text, std::string_view addressType);

// GATT property bits from GattCharacteristic1's Flags ("notify", "write-without-response"…).
std::uint32_t propertyBits(const std::vector<std::string>& flags);

// The attribute handle in a GATT object path ("…/service001a/char001c" gives 0x1c).
std::optional<unsigned> handleFromPath(std::string_view path);

// The advertised local name: Name, or Alias unless it is only BlueZ's stand-in made of
// the address ("AA-BB-CC-DD-EE-FF").
std::string advertisedName(const std::optional<std::string>& name, const std::optional<std::string>& alias,
                           std::string_view address);

// French description of a D-Bus error from BlueZ or the bus, with BlueZ's own text kept.
std::string describeError(std::string_view name, std::string_view message);

// True for the errors that mean "no answer in time".
bool isTimeout(std::string_view name, std::string_view message);

}  // namespace ambla::ble::bluez

// The Bluetooth Low Energy central that the link manager drives: one small interface,
// one implementation per platform (BlueZ, WinRT) plus the simulated treadmills.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace ambla::ble {

// GATT characteristic property bits.
inline constexpr std::uint32_t kPropWriteWithoutResponse = 0x04;
inline constexpr std::uint32_t kPropWrite = 0x08;
inline constexpr std::uint32_t kPropNotify = 0x10;
inline constexpr std::uint32_t kPropIndicate = 0x20;

struct DeviceAddress {
    std::array<std::uint8_t, 6> bytes{};  // most significant byte first
    bool random = false;                  // address type: public or random

    // "AA:BB:CC:DD:EE:FF", upper-case digits, most significant byte first.
    std::string text() const;
    bool operator==(const DeviceAddress&) const = default;
};

// One received advertisement (or scan response).
struct Advertisement {
    DeviceAddress address;
    std::int16_t rssi = 0;                  // dBm, greater is stronger
    std::string localName;                  // empty when none was received
    std::vector<std::string> serviceUuids;  // 36-character UUID texts, any letter case
};

struct GattService {
    std::string uuid;      // 36-character text, any letter case
    std::uint64_t id = 0;  // backend handle, meaningful to the device that returned it
};

struct GattCharacteristic {
    std::string uuid;
    std::uint32_t properties = 0;  // GATT property bits
    std::uint64_t id = 0;
};

using ScanHandler = std::function<void(const Advertisement&)>;
using ValueHandler = std::function<void(std::span<const std::uint8_t>)>;

// A connected peripheral. Every call is made from the link manager's worker thread,
// except that value handlers run on whatever thread the backend delivers them.
class Device {
public:
    virtual ~Device() = default;

    // All services, read fresh from the device, in the device's order. Empty is a success.
    virtual Expected<std::vector<GattService>> discoverServices() = 0;
    virtual Expected<std::vector<GattCharacteristic>> discoverCharacteristics(const GattService& service) = 0;
    // Notification when the characteristic has 0x10, otherwise indication.
    virtual Status subscribe(const GattCharacteristic& characteristic, ValueHandler onValue) = 0;
    virtual Status write(const GattCharacteristic& characteristic, std::span<const std::uint8_t> data,
                         bool withResponse) = 0;
    virtual Expected<bool> isConnected() = 0;
    // Closes the link and everything opened on it; stops value delivery. Never fails loudly.
    virtual void disconnect() = 0;
};

class Central {
public:
    virtual ~Central() = default;

    // Opens the default adapter. Called once, on the worker thread, before anything else;
    // the error's message tells the person why Bluetooth cannot be used.
    virtual Status start() = 0;

    // Active scan that calls onResult for every advertisement, possibly from several threads,
    // and blocks until stop is requested (also when that happened before the call) or the
    // platform ends or refuses the scan, which is then the returned error.
    virtual Status scan(const ScanHandler& onResult, std::stop_token stop) = 0;

    // Connects with the platform's defaults; gives up after 10 s with "timeout on Connect".
    virtual Expected<std::unique_ptr<Device>> connect(const DeviceAddress& address) = 0;
};

}  // namespace ambla::ble

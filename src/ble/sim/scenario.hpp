// What the simulated Bluetooth world holds: the adapter, the advertising peripherals, their
// GATT layouts, belts and fault knobs. Read from a JSON file by the simulated central.
//
// The file (every member optional; unknown members are refused so that typos show):
//   { "adapterError": text,              Bluetooth unusable: the adapter fails to start with it
//     "scanError": text,                 every scan is refused with it at once...
//     "scanErrorAfterMs": n,             ...or runs n ms and then ends with it
//     "peripherals": [ {
//       "name": text ("" = none), "address": "AA:BB:CC:DD:EE:FF", "addressType": "random"|"public",
//       "rssi": dBm (-58), "rssiJitter": dBm either way (0),
//       "advertisedServices": [uuid...]  (default: its treadmill services),
//       "advertiseAfterMs": n            heard only n ms after each scan starts,
//       "nameInScanResponse": bool       name and services arrive in separate reports,
//       "layout": "pitpat"|"superun"|"deerrun"|"v1910"   (default "pitpat"), or instead
//       "services": [ { "transport": id, "writeProperties": bits, "notifyProperties": bits }
//                   | { "uuid": uuid, "enveloped": bool, "characteristics": [ { "uuid": uuid, "properties": bits } ] } ],
//       "belt": { "maxSpeedKmh": 6, "minSpeedKmh": 1, "firmware": 27, "statusLength": 52, "imperialDisplay": false },
//       "faults": { "connectError": text, "connectNeverAnswers": bool, "connectDelayMs": n,
//                   "serviceDiscoveryError": text, "characteristicDiscoveryError": { "service": uuid, "error": text },
//                   "subscribeError": text, "writeError": text, "writeDelayMs": n, "linkLostAfterMs": n, "switchOffAfterMs": n } } ] }
// A uuid is 36 characters, or 4 or 8 hexadecimal digits on the Bluetooth base UUID; property bits
// are a number or hexadecimal text such as "0x0C". A service whose UUID is a treadmill service
// carries frames, enveloped as its layout says.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/central.hpp"
#include "ble/sim/belt.hpp"
#include "ble/transports.hpp"
#include "common/expected.hpp"

namespace ambla::ble::sim {

using std::chrono::milliseconds;

struct CharacteristicSetup {
    std::string uuid;
    std::uint32_t properties = 0;
};

struct ServiceSetup {
    std::string uuid;
    std::vector<CharacteristicSetup> characteristics;
    bool carriesFrames = false;  // the treadmill's own service: frames in, status frames out
    bool enveloped = false;      // frames travel inside the envelope on this service
};

struct Faults {
    std::optional<std::string> connectError;  // connect refused with this text
    bool connectNeverAnswers = false;         // connect gives up after its time limit
    milliseconds connectDelay{0};             // slow connect
    std::optional<std::string> serviceDiscoveryError;
    std::optional<std::string> characteristicDiscoveryError;
    std::string characteristicDiscoveryService;  // UUID of the failing service
    std::optional<std::string> subscribeError;
    std::optional<std::string> writeError;
    milliseconds writeDelay{0};  // each write takes this long, as a write with response over the air does
    std::optional<milliseconds> linkLostAfter;   // from the connection; still advertises after
    std::optional<milliseconds> switchOffAfter;  // link lost and silent for good
};

struct PeripheralSetup {
    std::string name;
    DeviceAddress address;
    std::int16_t rssi = -58;
    int rssiJitter = 0;  // each report varies by up to this many dBm either way
    std::vector<std::string> advertisedServices;
    milliseconds advertiseAfter{0};   // heard only this long after a scan started
    bool nameInScanResponse = false;  // advertisements without the name, scan responses with it
    std::vector<ServiceSetup> services;
    BeltSettings belt;
    Faults faults;
};

struct Scenario {
    std::optional<std::string> adapterError;     // Bluetooth unusable: start() fails with it
    std::optional<std::string> scanError;        // every scan is refused with it...
    std::optional<milliseconds> scanErrorAfter;  // ...or ends with it after running this long
    std::vector<PeripheralSetup> peripherals;
};

// One PitPat treadmill in the next room.
Scenario defaultScenario();

// `origin` names the text in error messages (the file path).
Expected<Scenario> parseScenario(std::string_view json, const std::string& origin);
Expected<Scenario> loadScenario(const std::string& path);

// The GATT service of a known layout as its treadmills have it, and the write properties of
// its write characteristic.
ServiceSetup layoutService(const Transport& row);
std::uint32_t layoutWriteProperties(const Transport& row);

// The GATT service of a known layout with its write and notify characteristics.
ServiceSetup transportService(const Transport& row, std::uint32_t writeProperties, std::uint32_t notifyProperties);

// Expands "fba0" or "0000fba0" on the Bluetooth base UUID and checks a full 36-character text,
// keeping its letter case; nullopt when the text is no UUID.
std::optional<std::string> readUuid(std::string_view text);

// UUID texts compare without regard to letter case.
bool sameUuid(std::string_view a, std::string_view b);

}  // namespace ambla::ble::sim

// The records that cross the channel to browsers: the link state and a transport row.
// Owned by the link manager (state) and the transport table; encoded by channel/json.
#pragma once

#include <string>

namespace ambla {

// Field order is the order of the JSON members.
struct BleState {
    bool Available = false;
    std::string Status = "idle";  // "idle", "scanning", "connecting", "connected" or "error"
    std::string Device;
    std::string Address;
    std::string Transport;
    std::string Service;
    std::string Notify;
    std::string Write;
    std::string Error;

    bool operator==(const BleState&) const = default;
};

// One known GATT layout of a treadmill.
struct Transport {
    std::string ID;
    std::string Label;
    std::string Service;  // primary service UUID, 36 characters, lower case
    std::string WriteUUID;
    std::string NotifyUUID;
    bool Enveloped = false;  // frames travel inside the 4-byte envelope
};

}  // namespace ambla

// The four known GATT layouts, in order of likelihood; the first row that fits wins.
// Read by the search, the connection procedure and /api/info; the page holds the same rows.
#pragma once

#include <span>
#include <string>

namespace ambla::ble {

// One known GATT layout of a treadmill. Field names are the JSON members of /api/info.
struct Transport {
    std::string ID;
    std::string Label;
    std::string Service;  // primary service UUID, 36 characters, lower case
    std::string WriteUUID;
    std::string NotifyUUID;
    bool Enveloped = false;  // frames travel inside the 4-byte envelope
};

std::span<const Transport> transportTable();

}  // namespace ambla::ble

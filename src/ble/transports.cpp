/*
 * Holds the known treadmill GATT layouts as one constant table, each row pairing an identifier and
 * a label with its service, write and notify UUIDs.
 */
#include "ble/transports.hpp"

#include <array>

namespace ambla::ble {

// The array is static, so the returned span stays valid for callers that keep it; over an ordinary
// local it would dangle.
std::span<const Transport> transportTable() {
    static const std::array<Transport, 4> rows{{
        {"pitpat", "PitPat (FBA0)", "0000fba0-0000-1000-8000-00805f9b34fb", "0000fba1-0000-1000-8000-00805f9b34fb",
         "0000fba2-0000-1000-8000-00805f9b34fb", false},
        {"superun", "SupeRun (FFFF)", "0000ffff-0000-1000-8000-00805f9b34fb", "0000ff01-0000-1000-8000-00805f9b34fb",
         "0000ff02-0000-1000-8000-00805f9b34fb", true},
        // Deerrun writes on FFF2 and notifies on FFF1, the reverse of the other rows.
        {"deerrun", "Deerrun (FFF0)", "0000fff0-0000-1000-8000-00805f9b34fb", "0000fff2-0000-1000-8000-00805f9b34fb",
         "0000fff1-0000-1000-8000-00805f9b34fb", true},
        {"v1910", "Variante 1910", "00001910-0000-1000-8000-00805f9b34fb", "00002b11-0000-1000-8000-00805f9b34fb",
         "00002b10-0000-1000-8000-00805f9b34fb", false},
    }};
    return rows;
}

}  // namespace ambla::ble

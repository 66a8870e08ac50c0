// The four known GATT layouts, in order of likelihood; the first row that fits wins.
// Read by the search, the connection procedure and /api/info; the page holds the same rows.
#pragma once

#include <span>

#include "channel/records.hpp"

namespace ambla::ble {

std::span<const Transport> transportTable();

}  // namespace ambla::ble

// The program's log: "HH:MM:SS message" lines on standard error, local time, nothing else.
// Used by the entry, the HTTP server and the WebSocket upgrade.
#pragma once

#include <string_view>

namespace ambla {

void logLine(std::string_view message);

}  // namespace ambla

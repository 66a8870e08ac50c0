// The program's log: "HH:MM:SS message" lines on standard error, local time, nothing else; a
// flood of lines is cut to a few a second (common/line_budget.hpp). Used by the entry, the HTTP
// server, the WebSocket sessions and the -v narrator.
#pragma once

#include <string_view>

namespace ambla {

void logLine(std::string_view message);

}  // namespace ambla

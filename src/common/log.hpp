// The program's log: "HH:MM:SS message" lines on standard error, local time, nothing else; a
// flood of lines is cut to a few a second (common/line_budget.hpp), each source of lines within
// its own budget, so that browsers knocking cannot crowd out what the treadmill and pairing
// say. Used by the entry, the HTTP server, the WebSocket sessions and the -v narrator.
#pragma once

#include <string_view>

namespace ambla {

enum class LogSource {
    peers,    // browsers and connections: arrivals, refusals, faults of one connection
    link,     // the treadmill's story (search, connection, loss, errors)
    pairing,  // the pairing code: wrong codes, waits
};

// Bytes that are not UTF-8 and control characters are escaped (common/text.hpp).
void logLine(std::string_view message, LogSource source = LogSource::peers);

}  // namespace ambla

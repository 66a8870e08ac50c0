// The command-line options and the parser's behaviour that reaches the user (usage listing,
// error line, exit statuses). Called once by the entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ambla::app {

struct Options {
    std::string addr = ":8080";
    bool autoConnect = false;  // -auto: stay connected to the treadmill, searching and reconnecting by itself
    std::string name = "PITPAT,SUPERUN,DEERRUN";
    bool verbose = false;  // -v: the link's events and the browsers also go to the log
    std::string host;      // more names the bridge answers to, comma-separated
    std::string pairing;   // "" (keep the code), "new" or "off"
    bool version = false;  // -version: print the version and end
    std::string adapter;   // "hci1": the Bluetooth controller to use (Linux); empty: the first
    std::string ftms = "on";  // fitness apps and watches: "on", "off", or the adapter that advertises ("hci1")
    std::string goal = "6000";  // the daily goal Home Assistant's share is of: steps, "4km" or "45min"
    std::string mqtt;           // broker URL; empty: no MQTT
    std::string mqttCa;         // certificate authorities for mqtts://; empty: the system's
};

struct ParseOutcome {
    std::optional<Options> options;  // set when the program goes on
    int exitStatus = 0;              // otherwise: end with this status
    std::string errorOutput;         // what goes to standard error
    std::string standardOutput;      // what goes to standard output (the version)
};

// args[0] is the program path as typed; parsing stops at the first non-option or after "--".
// A value an option cannot take ends with status 2 and a French reason, before anything starts.
ParseOutcome parseOptions(const std::vector<std::string>& args);

}  // namespace ambla::app

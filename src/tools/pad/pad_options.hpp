// ambla-pad's command line: which layout, name and adapter the virtual treadmill takes.
// Read by the program's entry only; pure, so that it is tested without a bus.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ble/transports.hpp"

namespace ambla::padtool {

struct PadOptions {
    const ble::Transport* layout = nullptr;  // a row of the transport table
    std::string name = "PITPAT-T01";
    std::string adapter;  // "hci1"; empty: the first adapter bluetoothd has
};

struct PadParse {
    std::optional<PadOptions> options;  // absent: print output and exit with exitStatus
    int exitStatus = 0;
    std::string output;
};

PadParse parsePadOptions(const std::vector<std::string>& args);

// True for adapter names as the kernel gives them: "hci" and a number.
bool isAdapterName(const std::string& text);

}  // namespace ambla::padtool

// The simulator's scenario file: any text is a scenario or a French error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ble/sim/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto scenario = ambla::ble::sim::parseScenario(text, "fuzz.json");
    if (!scenario && scenario.error().message.find("fuzz.json") == std::string::npos) std::abort();
    return 0;
}

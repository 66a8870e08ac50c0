// HTTP dates from If-Modified-Since and the like: any text parses or not without harm, and a
// parsed date written back in the preferred form parses to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/content.hpp"

using namespace ambla::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto date = parseHttpDate(text);
    if (!date) return 0;
    std::string written = formatHttpDate(*date);
    auto again = parseHttpDate(written);
    // To the second: the ends of the clock's range are not whole seconds.
    using std::chrono::seconds;
    if (!again || std::chrono::time_point_cast<seconds>(*again) != std::chrono::time_point_cast<seconds>(*date)) {
        std::abort();
    }
    return 0;
}

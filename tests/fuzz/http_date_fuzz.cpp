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
    // Dates beyond the file clock (about 1677 to 2262) are only ever compared, never written.
    using std::chrono::seconds;
    if (*date >= std::chrono::time_point_cast<seconds>(FileTime::max()) ||
        *date <= std::chrono::time_point_cast<seconds>(FileTime::min())) {
        return 0;
    }
    std::string written = formatHttpDate(*date);
    auto again = parseHttpDate(written);
    if (!again || *again != *date) {
        std::abort();
    }
    return 0;
}

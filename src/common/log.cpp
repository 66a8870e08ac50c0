#include "common/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace ambla {

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);

    std::string line;
    line.reserve(message.size() + 10);
    line += stamp;
    line += ' ';
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';

    // One write per line so that lines from several threads never interleave.
    static std::mutex writing;
    std::lock_guard lock(writing);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace ambla

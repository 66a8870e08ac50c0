#include "common/log.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "common/line_budget.hpp"
#include "common/local_time.hpp"
#include "common/text.hpp"

namespace ambla {

void logLine(std::string_view message, LogSource source) {
    const std::tm local = localTime(std::time(nullptr));
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);

    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::string line;
    line.reserve(message.size() + 10);
    line += stamp;
    line += ' ';
    line += escapeForLog(message);
    line += '\n';

    // One write per line so that lines from several threads never interleave. A few dozen
    // lines at once pass (a start, a connection's story); beyond that, a few a second, and the
    // count of those left out is told with the next line that passes. Each source has its own
    // bucket: a flood of one never silences another.
    static std::mutex writing;
    static std::array<LineBudget, 3> budgets{LineBudget(40, 4), LineBudget(40, 4), LineBudget(40, 4)};
    LineBudget& budget = budgets[static_cast<std::size_t>(source)];
    std::lock_guard lock(writing);
    if (!budget.take(LineBudget::Clock::now())) return;
    if (auto omitted = budget.takeOmitted(); omitted > 0) {
        std::string notice = std::string(stamp) + " journal : " + std::to_string(omitted) +
                             (omitted > 1 ? " lignes omises" : " ligne omise") + " (trop de lignes à la fois)\n";
        std::fwrite(notice.data(), 1, notice.size(), stderr);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace ambla

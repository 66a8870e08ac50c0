// Refusals told once per address, then counted: the first refusal from an address is logged,
// those that follow within the period only counted, and the count told with the next one after
// it. A peer repeating a refused request many times a second costs one line per period. Owned
// by whoever logs refusals (the WebSocket upgrade); thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ambla {

class RefusalTally {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{10};
    static constexpr std::size_t kMaxPeers = 256;

    // The line to log for this refusal of `peer` (`reason` and, when some were only counted,
    // how many), or nothing when it is only counted.
    std::optional<std::string> note(const std::string& peer, std::string_view reason,
                                    Clock::time_point now = Clock::now());

private:
    struct Count {
        Clock::time_point since;     // the period's start, when a line was last told
        Clock::time_point lastSeen;  // which address makes room when the table is full
        std::size_t counted = 0;     // refusals since then not told
    };
    std::mutex mu;
    std::unordered_map<std::string, Count> peers;  // at most kMaxPeers
};

}  // namespace ambla

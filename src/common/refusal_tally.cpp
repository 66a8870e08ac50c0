#include "common/refusal_tally.hpp"

#include <algorithm>

namespace ambla {

std::optional<std::string> RefusalTally::note(const std::string& peer, std::string_view reason,
                                              Clock::time_point now) {
    std::lock_guard lock(mu);
    auto known = peers.find(peer);
    if (known == peers.end()) {
        // Full: the address seen least recently makes room (its count is lost, never the table
        // grown). A linear search over a few hundred entries, only when a new address knocks.
        if (peers.size() >= kMaxPeers) {
            peers.erase(std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
                return a.second.lastSeen < b.second.lastSeen;
            }));
        }
        peers.emplace(peer, Count{now, now, 0});
        return std::string(reason) + " (depuis " + peer + ")";
    }
    Count& count = known->second;
    count.lastSeen = now;
    if (now - count.since < kPeriod) {
        ++count.counted;
        return std::nullopt;
    }
    std::string line = std::string(reason) + " (depuis " + peer + ")";
    if (count.counted > 0) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - count.since).count();
        line += " ; " + std::to_string(count.counted) +
                (count.counted > 1 ? " autres refus" : " autre refus") + " de cette adresse en " +
                std::to_string(seconds) + " s";
    }
    count.since = now;
    count.counted = 0;
    return line;
}

}  // namespace ambla

// The treadmill search: a platform scan on its own thread, the strongest matching
// advertiser kept, and a bounded wait for the scan to end.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "ble/link_manager.hpp"
#include "ble/transports.hpp"
#include "common/text.hpp"

namespace ambla::ble {
namespace {

struct Candidate {
    DeviceAddress addr;
    std::string name;
    std::int16_t rssi = 0;
};

// Shared by the search, the scan thread and the result handler, which may all outlive
// one another: the platform can still report results after the search has returned.
struct SearchState {
    std::mutex lock;  // the candidate slot
    std::optional<Candidate> slot;

    std::mutex resultLock;  // the scan's final result, room for one value
    std::condition_variable resultArrived;
    std::optional<Status> result;

    std::stop_source stop;
};

}  // namespace

bool LinkManager::matches(std::string_view name, const Advertisement& result) const {
    std::string upper = upperCase(name);
    std::string_view trimmed = trimSpace(upper);
    if (!trimmed.empty()) {
        for (const auto& p : prefix) {
            if (trimmed.substr(0, p.size()) == p) return true;
        }
    }
    for (const auto& uuid : result.serviceUuids) {
        std::string text = lowerCaseAscii(uuid);
        for (const auto& row : transportTable()) {
            if (text == row.Service) return true;
        }
    }
    return false;
}

Expected<LinkManager::Found> LinkManager::scan(std::int64_t g) {
    auto search = std::make_shared<SearchState>();
    auto self = shared_from_this();

    // The handler runs on the platform's threads; matches() before the lock, one
    // comparison under it.
    ScanHandler handler = [self, search](const Advertisement& result) {
        if (!self->matches(result.localName, result)) return;
        std::lock_guard lock(search->lock);
        if (!search->slot || search->slot->rssi < result.rssi) {
            search->slot = Candidate{result.address, result.localName, result.rssi};
        }
    };

    std::thread([self, search, handler = std::move(handler)] {
        Status scanResult = self->central->scan(handler, search->stop.get_token());
        std::lock_guard lock(search->resultLock);
        search->result = std::move(scanResult);
        search->resultArrived.notify_all();
    }).detach();

    auto takeResult = [&]() -> std::optional<Status> {
        std::lock_guard lock(search->resultLock);
        return search->result;
    };

    bool scanEnded = false;
    Status scanError;
    const auto deadline = std::chrono::steady_clock::now() + timing.searchWindow;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto result = takeResult()) {
            scanError = *result;
            scanEnded = true;
            break;
        }
        bool held;
        {
            std::lock_guard lock(search->lock);
            held = search->slot.has_value();
        }
        if (held) {
            // Keep listening a little: a stronger treadmill may still answer. A Disconnect
            // still cuts this short at the next check.
            const auto extraEnd = std::chrono::steady_clock::now() + timing.extraListening;
            while (std::chrono::steady_clock::now() < extraEnd && !cancel.load() && current(g)) {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    timing.searchCheck, extraEnd - std::chrono::steady_clock::now()));
            }
            break;
        }
        if (cancel.load() || !current(g)) break;
        std::this_thread::sleep_for(timing.searchCheck);
    }

    // The stop request goes out on a thread of its own. The stop token is sticky, so a
    // scan that had not started yet is stopped as soon as it starts: every scan ends.
    std::thread([search] { search->stop.request_stop(); }).detach();

    if (!scanEnded) {
        std::unique_lock lock(search->resultLock);
        if (search->resultArrived.wait_for(lock, timing.scanEndWait, [&] { return search->result.has_value(); })) {
            scanError = *search->result;
        }
    }

    if (cancel.load()) return Error{"recherche annulée"};
    {
        std::lock_guard lock(search->lock);
        if (search->slot) return Found{search->slot->addr, search->slot->name};
    }
    if (scanError) return Error{"recherche Bluetooth : " + scanError->message};
    return Error{"aucun tapis trouvé — vérifie qu'il est allumé et que l'app PitPat est fermée"};
}

}  // namespace ambla::ble

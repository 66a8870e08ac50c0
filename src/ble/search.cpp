// The treadmill search: the platform scan on the manager's scan thread, the strongest matching
// advertiser kept, and the window, the extra listening and the wait for the scan's end as
// steps of the attempt on the procedure thread.
#include <system_error>

#include "ble/link_attempt.hpp"
#include "common/text.hpp"

namespace ambla::ble {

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

void LinkManager::beginSearch(const std::shared_ptr<Attempt>& searcher) {
    if (scanning) {
        // The platform runs one scan at a time: this search starts once the abandoned one ends.
        searcher->phase = Attempt::Phase::waitingForScan;
        searcher->timer.expires_after(timing.scanEndWait);
        searcher->timer.async_wait([this, searcher](boost::system::error_code ec) {
            if (ec || !isCurrent(searcher) || searcher->phase != Attempt::Phase::waitingForScan) return;
            fail(searcher, Error{"recherche Bluetooth : la recherche précédente ne s'arrête pas"});
        });
        return;
    }
    auto search = std::make_shared<Search>();
    try {
        scanThread = std::thread([this, search] { runScan(search); });
    } catch (const std::system_error& e) {
        fail(searcher,
             Error{std::string("recherche Bluetooth : impossible de lancer la recherche (") + e.what() + ")"});
        return;
    }
    scanning = search;
    searcher->search = search;
    searcher->phase = Attempt::Phase::searching;
    searcher->timer.expires_after(timing.searchWindow);
    searcher->timer.async_wait([this, searcher](boost::system::error_code ec) {
        if (ec || !isCurrent(searcher) || searcher->phase != Attempt::Phase::searching) return;
        stopListening(searcher);
    });
}

void LinkManager::runScan(std::shared_ptr<Search> search) {
    // Runs on the platform's threads: matches() before the lock, one comparison under it, and
    // the procedure hears of the first candidate only.
    ScanHandler handler = [this, search](const Advertisement& result) {
        if (!matches(result.localName, result)) return;
        bool first = false;
        {
            std::lock_guard lock(search->lock);
            if (!search->best || search->best->rssi < result.rssi) {
                search->best = Search::Candidate{result.address, result.localName, result.rssi};
            }
            first = !search->heard;
            search->heard = true;
        }
        if (first) onProcedure([this, search] { onCandidateHeard(search); });
    };
    // The stop token is sticky: a stop asked before the platform scan started still ends it.
    Status result = central->scan(handler, search->stop.get_token());
    onProcedure([this, search, result = std::move(result)] { onScanEnded(search, result); });
}

void LinkManager::onCandidateHeard(const std::shared_ptr<Search>& search) {
    auto searcher = attempt;
    if (!searcher || searcher->search != search || searcher->phase != Attempt::Phase::searching) return;
    // Keep listening a little: a stronger treadmill may still answer.
    searcher->phase = Attempt::Phase::listening;
    searcher->timer.expires_after(timing.extraListening);
    searcher->timer.async_wait([this, searcher](boost::system::error_code ec) {
        if (ec || !isCurrent(searcher) || searcher->phase != Attempt::Phase::listening) return;
        stopListening(searcher);
    });
}

void LinkManager::stopListening(const std::shared_ptr<Attempt>& searcher) {
    searcher->phase = Attempt::Phase::stoppingScan;
    searcher->search->stop.request_stop();
    if (searcher->search->ended) {
        finishSearch(searcher);
        return;
    }
    // A scan slow to end does not hold the attempt back: what was heard is enough.
    searcher->timer.expires_after(timing.scanEndWait);
    searcher->timer.async_wait([this, searcher](boost::system::error_code ec) {
        if (ec || !isCurrent(searcher) || searcher->phase != Attempt::Phase::stoppingScan) return;
        finishSearch(searcher);
    });
}

void LinkManager::onScanEnded(const std::shared_ptr<Search>& search, Status result) {
    // The thread has posted this as its last act.
    if (scanThread.joinable()) scanThread.join();
    search->ended = std::move(result);
    if (scanning == search) scanning.reset();

    auto current = attempt;
    if (!current) return;
    if (current->search == search) {
        switch (current->phase) {
            case Attempt::Phase::searching:
            case Attempt::Phase::listening:  // the platform ended or refused the scan by itself
                search->stop.request_stop();
                finishSearch(current);
                break;
            case Attempt::Phase::stoppingScan:
                finishSearch(current);
                break;
            default:
                break;
        }
    } else if (current->phase == Attempt::Phase::waitingForScan) {
        beginSearch(current);
    }
}

void LinkManager::finishSearch(const std::shared_ptr<Attempt>& searcher) {
    searcher->timer.cancel();
    std::optional<Search::Candidate> best;
    {
        std::lock_guard lock(searcher->search->lock);
        best = searcher->search->best;
    }
    if (best) {
        searcher->chosen = Found{best->address, best->name};
        const std::string addressText = best->address.text();
        update(
            [&](BleState& s) {
                s.Status = "connecting";
                s.Device = best->name;
                s.Address = addressText;
            },
            std::nullopt, LogLine{"i", "connexion à " + best->name + " (" + addressText + ")…"});
        startConnectionStep(searcher);
        return;
    }
    const auto& ended = searcher->search->ended;
    if (ended && ended->failed()) {
        fail(searcher, Error{"recherche Bluetooth : " + ended->error().message});
        return;
    }
    fail(searcher, Error{"aucun tapis trouvé — vérifie qu'il est allumé et que l'app PitPat est fermée"});
}

}  // namespace ambla::ble

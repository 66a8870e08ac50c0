// The walk keeper: sits between the link manager and the hub, reading the status frames beside
// the relay (which stays byte-exact) and the pages' writes, asks for a status itself when no page
// has for 2 s, records the walk, checkpoints it to the store, and with -auto keeps the treadmill
// connected. Created by the entry; read by the HTTP front (/api/info, /api/walks) and observers.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/link.hpp"
#include "walks/observer.hpp"
#include "walks/recorder.hpp"
#include "walks/store.hpp"

namespace ambla::walks {

struct KeeperSettings {
    bool autoConnect = false;  // -auto: search and reconnect with no page asking
    std::chrono::milliseconds tick{1000};            // own status query, walk messages, expiry
    std::chrono::milliseconds pagesQuiet{2000};      // no page query for this long: the keeper asks
    std::chrono::milliseconds checkpointEvery{5000};  // the walk in progress written at least this often
    std::chrono::milliseconds firstRetry{1000};      // -auto's backoff, doubled up to the last
    std::chrono::milliseconds lastRetry{60000};
};

class WalkKeeper final : public ble::LinkEvents, public ble::LinkControl {
public:
    // `next` receives every event unchanged (the hub); `store` may be null (kept in memory), then
    // `storeProblem` says why.
    WalkKeeper(ble::LinkEvents& next, KeeperSettings settings, std::unique_ptr<WalkStore> store,
               std::string storeProblem = {});
    ~WalkKeeper() override;

    // Before start: the link to drive, and who follows the walk.
    void attach(ble::LinkControl& link) { link_ = &link; }
    void addObserver(WalkObserver& observer) { observers_.push_back(&observer); }
    void start();
    // Ends the walk in progress and stores it, then stops the keeper's thread. Idempotent.
    void close();

    // LinkEvents, from the link's threads: passed on first, then read.
    void publishState(const ble::BleState& state) override;
    void publishLog(std::string_view level, std::string_view message) override;
    void publishFrame(std::span<const std::uint8_t> value) override;

    // LinkControl, from the pages: passed on to the link, noting queries and who asked for the link.
    ble::BleState info() override;
    void connect(BusyAnswer busy = {}) override;
    void disconnect() override;
    void write(std::vector<std::uint8_t> bytes, std::function<void(Status)> done, WriteSender sender = 0) override;

    // The walk in progress, from any thread.
    std::optional<LiveWalk> live();
    // The kept walks (the store's, and those it could not take yet), newest first.
    Expected<std::vector<WalkRecord>> walks(std::optional<std::int64_t> sinceMs);
    Expected<WalkStore::Added> addWalks(const std::vector<WalkRecord>& records);
    Expected<bool> removeWalk(const std::string& id);

private:
    using Clock = std::chrono::steady_clock;
    void onTick();
    void armTick();
    void onState(const ble::BleState& state);
    void onFrame(const std::vector<std::uint8_t>& value);
    void handleEnded(const std::optional<EndedWalk>& ended);
    void checkpointNow();
    void retryUnsaved();
    void reportStore(const std::string& problem);
    void publishLive(bool force);
    void keepConnected(Clock::time_point now);
    static std::int64_t wallMs();

    ble::LinkEvents& next_;
    ble::LinkControl* link_ = nullptr;
    KeeperSettings settings_;
    std::unique_ptr<WalkStore> store_;
    std::vector<WalkObserver*> observers_;

    // Keeper thread only.
    Recorder recorder_;
    ble::BleState state_;
    bool connected_ = false;
    std::uint8_t sequence_ = 0;
    Clock::time_point lastCheckpoint_{};
    Clock::time_point nextAttempt_{};
    std::chrono::milliseconds backoff_{};
    std::optional<LiveWalk> published_;
    bool publishedOnce_ = false;
    std::string lastStoreProblem_;

    std::atomic<std::int64_t> lastPageQuery_{0};  // steady ticks
    std::atomic<bool> suspendedByPage_{false};    // a page's disconnect holds -auto back

    std::mutex mu_;  // guards the two below; never held while another lock is taken
    std::optional<LiveWalk> live_;
    std::deque<WalkRecord> unsaved_;  // ended walks the store could not take, bounded

    boost::asio::io_context io_;
    std::optional<boost::asio::steady_timer> tick_;
    std::thread thread_;
    bool closed_ = false;
};

}  // namespace ambla::walks

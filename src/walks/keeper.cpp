/*
 * Watches the traffic between link and pages and turns the belt's status frames into stored walks.
 * Events are passed on at once, then a copy is posted to one io_context, whose single thread runs
 * the recorder, the link state and the backoff without locks. The live walk and the queue of
 * unsaved walks are also read from other threads, hence mu_. A timer on the keeper's thread drives
 * status queries, checkpoints, store retries and reconnection. attach and addObserver must come
 * before start, as what they set is read there unlocked.
 */
#include "walks/keeper.hpp"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <future>

#include "ble/transports.hpp"
#include "pad/action.hpp"

namespace ambla::walks {

namespace {

// Walks the store could not take, held in memory until it can: far more than a day's walks.
constexpr std::size_t kMaxUnsaved = 1000;

bool isStatusQuery(std::span<const std::uint8_t> bytes) {
    // The bytes alone do not say which framing the transport uses, so both readings are tried and
    // either one counts.
    for (const bool enveloped : {false, true}) {
        const auto request = pad::readRequest(bytes, enveloped);
        if (request && request->kind == pad::Request::Kind::StatusQuery) return true;
    }
    return false;
}

bool envelopedTransport(const std::string& id) {
    for (const auto& transport : ble::transportTable()) {
        if (transport.ID == id) return transport.Enveloped;
    }
    // An id not in the table, such as an empty one before any state has arrived, is treated as not
    // enveloped.
    return false;
}

}  // namespace

WalkKeeper::WalkKeeper(ble::LinkEvents& next, KeeperSettings settings, std::unique_ptr<WalkStore> store,
                       std::string storeProblem)
    : next_(next), settings_(settings), store_(std::move(store)), backoff_(settings.firstRetry) {
    // Kept as the failure text that handleEnded uses when there is no store to ask.
    if (!store_) lastStoreProblem_ = std::move(storeProblem);
}

WalkKeeper::~WalkKeeper() {
    close();
}

std::int64_t WalkKeeper::wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void WalkKeeper::start() {
    tick_.emplace(io_);
    nextAttempt_ = Clock::now();
    // Armed before the thread starts: io_.run() returns at once when it has nothing to wait for.
    armTick();
    thread_ = std::thread([this] { io_.run(); });
}

void WalkKeeper::close() {
    if (closed_) return;
    closed_ = true;
    // If start never ran, nothing would execute the handler posted below and the wait would not
    // end.
    if (!thread_.joinable()) return;
    // The walk in progress ends and is stored on the keeper's thread, in order after every frame.
    std::promise<void> stored;
    boost::asio::post(io_, [this, &stored] {
        handleEnded(recorder_.end(wallMs()));
        tick_->cancel();
        stored.set_value();
    });
    // This wait keeps the captured promise alive until the handler has used it. It must also
    // precede stop, which would leave handlers still queued unrun.
    stored.get_future().wait();
    io_.stop();
    thread_.join();
}

void WalkKeeper::armTick() {
    tick_->expires_after(settings_.tick);
    tick_->async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait arrives here with an error and is not armed again, which ends the
        // chain.
        if (ec) return;
        onTick();
        // Armed again only after the work is done, so two ticks cannot overlap; a slow one delays
        // the next.
        armTick();
    });
}

// ---- LinkEvents -------------------------------------------------------------------------

void WalkKeeper::publishState(const ble::BleState& state) {
    next_.publishState(state);
    boost::asio::post(io_, [this, state] { onState(state); });
}

void WalkKeeper::publishLog(std::string_view level, std::string_view message) {
    next_.publishLog(level, message);
}

void WalkKeeper::publishFrame(std::span<const std::uint8_t> value) {
    next_.publishFrame(value);
    // The span is only a view of the caller's bytes, and the handler runs later on another thread,
    // so it needs its own copy.
    boost::asio::post(io_, [this, bytes = std::vector<std::uint8_t>(value.begin(), value.end())] { onFrame(bytes); });
}

// ---- LinkControl ------------------------------------------------------------------------

ble::BleState WalkKeeper::info() {
    return link_->info();
}

void WalkKeeper::connect(BusyAnswer busy) {
    suspendedByPage_ = false;
    link_->connect(std::move(busy));
}

void WalkKeeper::disconnect() {
    // The person may want the treadmill's own app: -auto waits until a page asks again.
    suspendedByPage_ = true;
    link_->disconnect();
}

void WalkKeeper::write(std::vector<std::uint8_t> bytes, std::function<void(Status)> done, WriteSender sender) {
    // Checked before the bytes are moved away. The time is stored as a plain tick count so that it
    // fits an atomic integer.
    if (isStatusQuery(bytes)) lastPageQuery_ = Clock::now().time_since_epoch().count();
    link_->write(std::move(bytes), std::move(done), sender);
}

// ---- The keeper's thread ----------------------------------------------------------------

void WalkKeeper::onState(const ble::BleState& state) {
    // Saved before the state is replaced: the loss of a link is seen only by comparing the two.
    const bool wasConnected = connected_;
    const bool changed = !(state_ == state);
    state_ = state;
    if (changed) {
        for (auto* observer : observers_) observer->linkChanged(state_);
    }
    connected_ = state.Status == "connected";
    if (wasConnected && !connected_) {
        recorder_.onLinkLost(wallMs());
        publishLive(false);
    }
    // Being connected resets the backoff, so after a drop the first retry is due firstRetry later,
    // 1 s by default.
    if (connected_) backoff_ = settings_.firstRetry;
    // A failed or ended attempt: the next one waits for the backoff.
    if (wasConnected != connected_ || state.Status == "error") nextAttempt_ = Clock::now() + backoff_;
}

void WalkKeeper::onFrame(const std::vector<std::uint8_t>& value) {
    const auto status = pad::parseStatus(value);
    // A value that is no status frame has already been relayed; it just tells the recorder
    // nothing.
    if (!status) return;
    BeltReading reading{*status, state_.Device, state_.Address};
    for (auto* observer : observers_) observer->statusRead(reading);
    const std::string& source = state_.Address.empty() ? state_.Device : state_.Address;
    // Noted before the recorder sees the frame, so that a walk begun by this very frame can be
    // recognised below.
    const bool hadWalk = recorder_.live().has_value();
    handleEnded(recorder_.onStatus(*status, wallMs(), source));
    // A walk that starts is shown at once, and written before its first 10 s are over.
    if (!hadWalk && recorder_.live()) {
        // Counting starts here, so with the defaults the first checkpoint comes at the first tick
        // at least 5 s later.
        lastCheckpoint_ = Clock::now();
        publishLive(true);
    }
}

void WalkKeeper::onTick() {
    const auto now = Clock::now();
    handleEnded(recorder_.expire(wallMs()));
    // Nobody asked for a status lately: the keeper asks, so that a walk with no page open counts.
    const auto lastQuery = Clock::time_point(Clock::duration(lastPageQuery_.load()));
    if (connected_ && link_ && now - lastQuery >= settings_.pagesQuiet) {
        // The result is ignored: if this query is lost, a later tick asks again while the pages
        // stay quiet.
        link_->write(pad::buildQuery(envelopedTransport(state_.Transport), sequence_++), [](Status) {});
    }
    if (recorder_.live() && now - lastCheckpoint_ >= settings_.checkpointEvery) checkpointNow();
    retryUnsaved();
    publishLive(false);
    keepConnected(now);
}

void WalkKeeper::keepConnected(Clock::time_point now) {
    if (!settings_.autoConnect || suspendedByPage_ || !link_ || now < nextAttempt_) return;
    // Asked of the link itself: it publishes no state before its first change.
    const ble::BleState state = link_->info();
    // Only a link at rest is asked to connect; a search under way or an established connection is
    // left alone.
    if (!state.Available || (state.Status != "idle" && state.Status != "error")) return;
    link_->connect();
    // With the defaults the waits run 1, 2, 4, 8, 16, 32, then 60 s, as 64 is capped. An attempt
    // that reports an error has its wait set again by onState, from that moment and with the value
    // already doubled: 2 s after the first failure.
    nextAttempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, settings_.lastRetry);
}

void WalkKeeper::checkpointNow() {
    lastCheckpoint_ = Clock::now();
    const auto record = recorder_.checkpoint(wallMs());
    if (!record || !store_) return;
    if (const Status failed = store_->checkpoint(*record); failed.failed()) {
        reportStore("séance en cours non enregistrée (" + failed.error().message + ") : elle est gardée en mémoire");
    } else {
        // A success closes the episode, so the same problem is reported again if it returns.
        lastStoreProblem_.clear();
    }
}

void WalkKeeper::handleEnded(const std::optional<EndedWalk>& ended) {
    if (!ended) return;
    for (auto* observer : observers_) observer->walkEnded(ended->record, ended->kept);
    // Without a store a failure is made up from the known reason, so a kept walk takes the same
    // path into memory as one the store refused.
    Status failed = store_ ? store_->finish(ended->record, ended->kept) : failure(lastStoreProblem_);
    if (failed.failed() && ended->kept) {
        {
            std::lock_guard lock(mu_);
            unsaved_.push_back(ended->record);
            // At the limit the oldest walk makes room: the 1001st pushes out the first.
            if (unsaved_.size() > kMaxUnsaved) unsaved_.pop_front();
        }
        reportStore("séance non enregistrée (" + failed.error().message + ") : elle est gardée en mémoire jusqu'à l'arrêt");
    }
    publishLive(true);
}

void WalkKeeper::retryUnsaved() {
    if (!store_) return;
    std::vector<WalkRecord> waiting;
    {
        std::lock_guard lock(mu_);
        // Copied so that the store is called without the lock, and live() or walks() do not wait
        // on it here.
        waiting.assign(unsaved_.begin(), unsaved_.end());
    }
    if (waiting.empty()) return;
    // On failure the queue is left as it was, and the next tick tries again.
    if (!store_->add(waiting)) return;
    std::lock_guard lock(mu_);
    // Only those that were there: walks added meanwhile wait for the next round.
    unsaved_.erase(unsaved_.begin(), unsaved_.begin() + static_cast<std::ptrdiff_t>(waiting.size()));
}

void WalkKeeper::reportStore(const std::string& problem) {
    // Said once per episode, not once per checkpoint.
    if (problem == lastStoreProblem_) return;
    lastStoreProblem_ = problem;
    for (auto* observer : observers_) observer->storeProblem(problem);
}

void WalkKeeper::publishLive(bool force) {
    auto live = recorder_.live();
    {
        std::lock_guard lock(mu_);
        // Updated even when observers are not told, so that live() does not lag behind.
        live_ = live;
    }
    // publishedOnce_ lets the very first call through: with no walk, live and published_ are both
    // empty and would look unchanged.
    if (!force && publishedOnce_ && live == published_) return;
    published_ = live;
    publishedOnce_ = true;
    // Called after mu_ is released, so an observer may call live() without deadlock.
    for (auto* observer : observers_) observer->walkChanged(live);
}

// ---- Any thread -------------------------------------------------------------------------

std::optional<LiveWalk> WalkKeeper::live() {
    std::lock_guard lock(mu_);
    return live_;
}

Expected<std::vector<WalkRecord>> WalkKeeper::walks(std::optional<std::int64_t> sinceMs) {
    std::vector<WalkRecord> all;
    if (store_) {
        auto stored = store_->list(sinceMs);
        if (!stored) return stored.error();
        all = std::move(*stored);
    }
    {
        std::lock_guard lock(mu_);
        for (const auto& record : unsaved_) {
            // The end decides, not the start: a walk that began before sinceMs and ended exactly
            // at it is included.
            if (!sinceMs || record.end >= *sinceMs) all.push_back(record);
        }
    }
    // Stable, so walks with the same start keep their order, the store's ahead of those in memory.
    std::stable_sort(all.begin(), all.end(), [](const WalkRecord& a, const WalkRecord& b) { return a.start > b.start; });
    return all;
}

Expected<WalkStore::Added> WalkKeeper::addWalks(const std::vector<WalkRecord>& records) {
    if (store_) return store_->add(records);
    // No store: the walks are kept in memory with the bridge's own, known ids counted once.
    WalkStore::Added added;
    std::lock_guard lock(mu_);
    for (const auto& record : records) {
        // Each accepted record joins the queue before the next is examined, so an id repeated
        // within one call also counts as known.
        const bool known = std::any_of(unsaved_.begin(), unsaved_.end(),
                                       [&](const WalkRecord& r) { return r.id == record.id; });
        if (known || unsaved_.size() >= kMaxUnsaved) {
            ++(known ? added.known : added.stored);
            if (known) continue;
            return Error{"trop de séances gardées en mémoire : " + lastStoreProblem_};
        }
        unsaved_.push_back(record);
        ++added.stored;
    }
    return added;
}

Expected<bool> WalkKeeper::removeWalk(const std::string& id) {
    bool removed = false;
    {
        std::lock_guard lock(mu_);
        // Both places are tried, because a walk waiting in memory may also have been written to
        // the store by an earlier checkpoint.
        const auto before = unsaved_.size();
        std::erase_if(unsaved_, [&](const WalkRecord& r) { return r.id == id; });
        removed = unsaved_.size() != before;
    }
    if (!store_) return removed;
    auto erased = store_->remove(id);
    if (!erased) return erased;
    return removed || *erased;
}

}  // namespace ambla::walks

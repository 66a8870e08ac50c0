#include "ble/sim/peripheral.hpp"

#include <algorithm>
#include <iterator>

#include "ble/caller_deliveries.hpp"

namespace ambla::ble::sim {

Peripheral::Peripheral(PeripheralSetup setup, SimClock::time_point poweredOn)
    : setup_(std::move(setup)), belt_(setup_.belt, poweredOn) {}

bool Peripheral::advertising() {
    std::lock_guard lock(mu_);
    return !linked_ && !switchedOff_;
}

bool Peripheral::switchedOff() {
    std::lock_guard lock(mu_);
    return switchedOff_;
}

std::optional<Bytes> Peripheral::write(std::span<const std::uint8_t> value, bool envelopedLayout,
                                       SimClock::time_point now) {
    std::lock_guard lock(mu_);
    return belt_.write(value, envelopedLayout, now);
}

std::optional<Bytes> Peripheral::periodicStatus(SimClock::time_point now) {
    std::lock_guard lock(mu_);
    return belt_.periodicStatus(now);
}

std::shared_ptr<Link> Peripheral::attach(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mu_);
    // The older link is returned, not closed here, because close ends in detach, which takes this
    // same mutex.
    auto previous = linked_ ? link_.lock() : nullptr;
    link_ = link;
    linked_ = true;
    return previous;
}

void Peripheral::detach(const Link* link, bool switchOff) {
    std::lock_guard lock(mu_);
    // Recorded before the check below, so a switch-off counts even when it comes from a replaced
    // link.
    if (switchOff) switchedOff_ = true;
    // A link that was replaced no longer speaks for the peripheral.
    const auto current = link_.lock();
    // When the link calls from its destructor the weak pointer has already expired, so current is
    // null and the peripheral is still freed.
    if (current && current.get() != link) return;
    link_.reset();
    linked_ = false;
}

Link::Link(std::shared_ptr<Peripheral> peripheral, std::chrono::milliseconds notifyPeriod,
           SimClock::time_point connectedAt)
    : peripheral_(std::move(peripheral)), notifyPeriod_(notifyPeriod), connectedAt_(connectedAt) {
    const auto& faults = peripheral_->setup().faults;
    if (faults.linkLostAfter) lostAt_ = connectedAt_ + *faults.linkLostAfter;
    if (faults.switchOffAfter) {
        const auto off = connectedAt_ + *faults.switchOffAfter;
        // The earlier event wins, and a tie goes to the switch-off. With a loss at 5 s and a
        // switch-off at 3 s the link drops at 3 s and the peripheral goes off; with the times
        // swapped it drops at 3 s and stays on.
        if (!lostAt_ || off <= *lostAt_) {
            lostAt_ = off;
            switchOffOnLoss_ = true;
        }
    }
}

Link::~Link() {
    close();
}

bool Link::connected() {
    std::lock_guard lock(mu_);
    return state_ == State::Open && !lostBy(SimClock::now());
}

void Link::subscribe(std::uint64_t characteristic, ValueHandler onValue, bool carriesFrames, bool enveloped) {
    std::lock_guard lock(mu_);
    // A second subscription to the same characteristic replaces the first.
    subscriptions_[characteristic] = Subscription{std::move(onValue), carriesFrames, enveloped};
}

void Link::notify(Bytes frame) {
    {
        std::lock_guard lock(mu_);
        if (state_ != State::Open) return;
        const bool nothingAhead = outbox_.empty() && !delivering_;
        outbox_.push_back(std::move(frame));
        // Nothing delays this answer: the thread that wrote delivers it once its write has
        // returned, if it takes answers, as a platform answering on the caller's thread would.
        // The delivery thread sleeps on until its next beat.
        if (nothingAhead && CallerDeliveries::owe([link = shared_from_this()] { link->deliverOwed(); })) return;
    }
    wake_.notify_all();
}

void Link::deliverOwed() {
    std::unique_lock lock(mu_);
    // Also what the delivery thread queued meanwhile (the periodic status): it waits while a
    // delivery runs, so the frames keep their order.
    while (state_ == State::Open && !delivering_ && !outbox_.empty() && !lostBy(SimClock::now())) {
        deliverNext(lock);
    }
}

void Link::close() {
    {
        std::unique_lock lock(mu_);
        if (state_ == State::Open) state_ = State::Closed;
        outbox_.clear();
        wake_.notify_all();
        // Waits for a handler in progress to return, unless this is that handler; a pump not
        // started yet will find the link closed and deliver nothing.
        const auto self = std::this_thread::get_id();
        quiet_.wait(lock, [&] {
            const bool pumpOver = !pumpStarted_ || pumpThread_ == self || pumpEnded_.load();
            const bool deliveryOver = !delivering_ || deliveringThread_ == self;
            return pumpOver && deliveryOver;
        });
    }
    peripheral_->detach(this, false);
}

void Link::pump() {
    std::unique_lock lock(mu_);
    pumpStarted_ = true;
    pumpThread_ = std::this_thread::get_id();
    auto nextPeriodic = connectedAt_ + notifyPeriod_;
    while (state_ == State::Open) {
        const auto now = SimClock::now();
        if (lostBy(now)) {
            state_ = State::Lost;
            break;
        }
        // While a thread that wrote delivers, it takes the frames queued behind its own.
        if (!outbox_.empty() && !delivering_) {
            deliverNext(lock);
            continue;
        }
        if (now >= nextPeriodic) {
            nextPeriodic += notifyPeriod_;
            if (nextPeriodic <= now) nextPeriodic = now + notifyPeriod_;  // late: no burst to catch up
            const bool listened = std::any_of(subscriptions_.begin(), subscriptions_.end(),
                                              [](const auto& entry) { return entry.second.carriesFrames; });
            if (listened) {
                // The belt has its own lock: never hold both.
                lock.unlock();
                auto frame = peripheral_->periodicStatus(now);
                lock.lock();
                if (frame && state_ == State::Open) outbox_.push_back(std::move(*frame));
            }
            continue;
        }
        const auto wakeAt = lostAt_ ? std::min(nextPeriodic, *lostAt_) : nextPeriodic;
        wake_.wait_until(lock, wakeAt,
                         [this] { return state_ != State::Open || (!outbox_.empty() && !delivering_); });
    }
    const bool lost = state_ == State::Lost;
    subscriptions_.clear();
    outbox_.clear();
    pumpEnded_.store(true);
    quiet_.notify_all();
    lock.unlock();
    if (lost) peripheral_->detach(this, switchOffOnLoss_);
}

void Pumps::start(const std::shared_ptr<Link>& link) {
    Running ended;
    {
        std::lock_guard lock(mu_);
        auto split = std::partition(running_.begin(), running_.end(),
                                    [](const auto& entry) { return !entry.first->pumped(); });
        // Ended entries are moved out under the lock and joined after it. They must be joined
        // before `ended` goes away, as destroying a joinable thread terminates the program.
        std::move(split, running_.end(), std::back_inserter(ended));
        running_.erase(split, running_.end());
        running_.emplace_back(link, std::thread([link] { link->pump(); }));
    }
    // Their pumps have returned: the joins are immediate, and the links go here.
    for (auto& [gone, thread] : ended) thread.join();
}

void Pumps::closeAll() {
    Running all;
    {
        std::lock_guard lock(mu_);
        all.swap(running_);
    }
    for (auto& [link, thread] : all) {
        // Closing comes before the join, which would otherwise wait for a loop that has no reason
        // to stop.
        link->close();
        thread.join();
    }
}

void Link::deliverNext(std::unique_lock<std::mutex>& lock) {
    const Bytes frame = std::move(outbox_.front());
    outbox_.pop_front();
    delivering_ = true;
    deliveringThread_ = std::this_thread::get_id();
    // Copies, so that a subscription made during a call cannot invalidate the walk.
    std::vector<Subscription> targets;
    bool anyEnveloped = false;
    for (const auto& [characteristic, subscription] : subscriptions_) {
        if (!subscription.carriesFrames) continue;
        targets.push_back(subscription);
        anyEnveloped = anyEnveloped || subscription.enveloped;
    }
    const Bytes enveloped = anyEnveloped ? pad::envelope(frame, envelopeSequence_++) : Bytes{};
    for (const auto& target : targets) {
        if (state_ != State::Open) break;
        const Bytes& value = target.enveloped ? enveloped : frame;
        lock.unlock();
        try {
            target.onValue(value);
        } catch (...) {
            // A handler's failure must not end the thread that delivers.
        }
        lock.lock();
    }
    delivering_ = false;
    quiet_.notify_all();  // a close() from another thread waits for this delivery
}

}  // namespace ambla::ble::sim

#include "ble/worker_queue.hpp"

namespace ambla::ble {

// The worker is told once the lock is let go: woken under it, it would find the lock still
// held, wait for it, and cost both threads a futex call more per job.
WorkerQueue::Offered WorkerQueue::tryPost(Job job, Sender sender) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Offered::closed;
        if (jobs_.size() >= limits_.capacity) return Offered::full;
        if (sender != 0) {
            auto known = waitingBySender_.find(sender);
            if (known != waitingBySender_.end() && known->second >= limits_.perSender) return Offered::full;
            ++waitingBySender_[sender];
        }
        jobs_.push_back({std::move(job), sender});
    }
    changed_.notify_all();
    return Offered::queued;
}

WorkerQueue::Offered WorkerQueue::tryPostUrgent(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Offered::closed;
        if (urgent_.size() >= limits_.urgentWaiting) return Offered::full;
        urgent_.push_back({std::move(job), 0});
    }
    changed_.notify_all();
    return Offered::queued;
}

WorkerQueue::Offered WorkerQueue::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Offered::closed;
        jobs_.push_back({std::move(job), 0});
    }
    changed_.notify_all();
    return Offered::queued;
}

void WorkerQueue::taken(const Queued& entry) {
    if (entry.sender == 0) return;
    auto known = waitingBySender_.find(entry.sender);
    // The place is freed when the job is taken, not when it finishes. Erasing at zero keeps only
    // senders with jobs waiting.
    if (known != waitingBySender_.end() && --known->second == 0) waitingBySender_.erase(known);
}

void WorkerQueue::runLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closed_ || !urgent_.empty() || !jobs_.empty(); });
        if (closed_) return;
        std::deque<Queued>& from = urgent_.empty() ? jobs_ : urgent_;
        Queued entry = std::move(from.front());
        from.pop_front();
        taken(entry);
        lock.unlock();
        if (entry.job.run) entry.job.run();
        lock.lock();
    }
}

void WorkerQueue::close() {
    std::deque<Queued> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(urgent_);
        // Urgent jobs are dropped first, then ordinary ones in arrival order. A second close finds
        // nothing left to drop.
        for (auto& entry : jobs_) dropped.push_back(std::move(entry));
        jobs_.clear();
        waitingBySender_.clear();
        changed_.notify_all();
    }
    // Outside the lock: a callback may hand work elsewhere, even back to this queue.
    for (auto& entry : dropped) {
        if (entry.job.dropped) entry.job.dropped();
    }
}

}  // namespace ambla::ble

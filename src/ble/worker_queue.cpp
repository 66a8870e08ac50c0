#include "ble/worker_queue.hpp"

namespace ambla::ble {

WorkerQueue::Offered WorkerQueue::tryPost(Job job) {
    return add(std::move(job), true);
}

WorkerQueue::Offered WorkerQueue::post(Job job) {
    return add(std::move(job), false);
}

WorkerQueue::Offered WorkerQueue::add(Job job, bool bounded) {
    std::lock_guard lock(mutex_);
    if (closed_) return Offered::closed;
    if (bounded && jobs_.size() >= capacity_) return Offered::full;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    return Offered::queued;
}

void WorkerQueue::runLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (closed_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        if (job.run) job.run();
        lock.lock();
    }
}

void WorkerQueue::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
        changed_.notify_all();
    }
    // Outside the lock: a callback may hand work elsewhere, even back to this queue.
    for (auto& job : dropped) {
        if (job.dropped) job.dropped();
    }
}

}  // namespace ambla::ble

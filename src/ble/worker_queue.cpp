#include "ble/worker_queue.hpp"

namespace ambla::ble {

bool WorkerQueue::runAndWait(std::function<void()> fn) {
    Progress progress;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || jobs_.size() < capacity_; });
    if (closed_) return false;
    jobs_.push_back(Job{std::move(fn), &progress});
    changed_.notify_all();
    // A job still queued when the queue closes is dropped and its caller released; one
    // already running is waited for, since it may use the caller's variables.
    changed_.wait(lock, [&] { return progress.done || (closed_ && !progress.taken); });
    return progress.done;
}

void WorkerQueue::runLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (closed_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        job.progress->taken = true;
        changed_.notify_all();  // room for a waiting caller
        lock.unlock();
        job.fn();
        lock.lock();
        job.progress->done = true;
        changed_.notify_all();
    }
}

void WorkerQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

}  // namespace ambla::ble

// A bounded queue of work for the link manager's worker thread (room for 16 functions).
// Callers hand a function over and wait until it ran; closing releases everyone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ambla::ble {

class WorkerQueue {
public:
    explicit WorkerQueue(std::size_t capacity) : capacity_(capacity) {}

    // Runs fn on the thread that calls runLoop and waits until it has run. Returns false,
    // without running it, when the queue was closed first. Never call it from the worker.
    bool runAndWait(std::function<void()> fn);

    // The worker's loop: runs functions one at a time in arrival order until close().
    void runLoop();

    void close();

private:
    struct Progress {
        bool taken = false;
        bool done = false;
    };
    struct Job {
        std::function<void()> fn;
        Progress* progress;  // lives on the waiting caller's stack
    };

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool closed_ = false;
};

}  // namespace ambla::ble

// The bounded queue of blocking Bluetooth calls that the link manager's worker thread runs,
// one at a time, in arrival order. Nobody waits on it: each job reports through its callbacks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ambla::ble {

class WorkerQueue {
public:
    struct Job {
        std::function<void()> run;
        std::function<void()> dropped;  // instead of run, when the queue closes first; may be empty
    };
    enum class Offered { queued, full, closed };

    explicit WorkerQueue(std::size_t capacity) : capacity_(capacity) {}

    // Queues the job unless `capacity` jobs are already waiting or the queue is closed; a job
    // that was not queued never runs, and none of its callbacks is called.
    Offered tryPost(Job job);
    // Queues the job whatever the queue's length: for the link manager's own steps, which it
    // keeps to a handful at a time.
    Offered post(Job job);

    // The worker's loop: runs jobs one at a time in arrival order until close().
    void runLoop();

    // Stops the loop after the job in progress; every job still waiting is dropped, and its
    // `dropped` callback runs on the calling thread.
    void close();

private:
    Offered add(Job job, bool bounded);

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool closed_ = false;
};

}  // namespace ambla::ble

// The bounded queue of blocking Bluetooth calls that the link manager's worker thread runs,
// one at a time. Nobody waits on it: each job reports through its callbacks. Urgent jobs (a
// stop, a pause) run ahead of every ordinary one; ordinary jobs run in arrival order, a few
// places at most for each sender, so that no one sender fills the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace ambla::ble {

class WorkerQueue {
public:
    struct Job {
        std::function<void()> run;
        std::function<void()> dropped;  // instead of run, when the queue closes first; may be empty
    };
    enum class Offered { queued, full, closed };
    // Who queued a job: jobs of one sender share `perSender` places; 0 is nobody in particular.
    using Sender = std::uint64_t;

    struct Limits {
        std::size_t capacity;       // ordinary jobs waiting, from everyone
        std::size_t perSender;      // ordinary jobs waiting, from one sender
        std::size_t urgentWaiting;  // urgent jobs waiting
    };
    explicit WorkerQueue(std::size_t capacity) : limits_{capacity, capacity, capacity} {}
    explicit WorkerQueue(Limits limits) : limits_(limits) {}

    // Queues the job unless the queue is full (in all, or for this sender) or closed; a job
    // that was not queued never runs, and none of its callbacks is called.
    Offered tryPost(Job job, Sender sender = 0);
    // Queues the job ahead of every ordinary one, behind the urgent ones already waiting.
    Offered tryPostUrgent(Job job);
    // Queues the job whatever the queue's length: for the link manager's own steps, which it
    // keeps to a handful at a time.
    Offered post(Job job);

    // The worker's loop: runs jobs one at a time, urgent ones first, until close().
    void runLoop();

    // Stops the loop after the job in progress; every job still waiting is dropped, and its
    // `dropped` callback runs on the calling thread.
    void close();

private:
    struct Queued {
        Job job;
        Sender sender;
    };
    void taken(const Queued& entry);  // under mutex_

    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Queued> urgent_;
    std::deque<Queued> jobs_;
    std::map<Sender, std::size_t> waitingBySender_;  // senders with ordinary jobs waiting
    bool closed_ = false;
};

}  // namespace ambla::ble

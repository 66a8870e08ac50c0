// The link worker's queue: order, its bound, and the release of every queued job on close.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>
#include <thread>

#include "ble/worker_queue.hpp"

namespace ambla::ble {
namespace {

using Offered = WorkerQueue::Offered;

TEST(WorkerQueue, RunsJobsInOrderAndRefusesBeyondItsCapacityWithoutWaiting) {
    WorkerQueue queue(3);
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.tryPost({[&ran, i] { ran.push_back(i); }, {}}), Offered::queued);
    EXPECT_EQ(queue.tryPost({[&ran] { ran.push_back(99); }, {}}), Offered::full);
    EXPECT_EQ(queue.post({[&ran] { ran.push_back(3); }, {}}), Offered::queued) << "the manager's own steps";
    EXPECT_EQ(queue.post({[&queue] { queue.close(); }, {}}), Offered::queued);
    queue.runLoop();  // returns once the last job has closed the queue
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(queue.tryPost({[] {}, {}}), Offered::closed);
    EXPECT_EQ(queue.post({[] {}, {}}), Offered::closed);
}

TEST(WorkerQueue, ClosingReleasesEveryQueuedCallerAndRunsNoneOfThem) {
    WorkerQueue queue(16);
    std::promise<void> started, proceed;
    auto proceedSignal = proceed.get_future();
    std::thread worker([&] { queue.runLoop(); });
    std::atomic<int> ran{0}, dropped{0};
    ASSERT_EQ(queue.tryPost({[&] {
                                 started.set_value();
                                 proceedSignal.wait();
                                 ++ran;
                             },
                             [&] { ++dropped; }}),
              Offered::queued);
    started.get_future().wait();  // the first job is running
    for (int i = 0; i < 16; ++i) ASSERT_EQ(queue.tryPost({[&] { ++ran; }, [&] { ++dropped; }}), Offered::queued);

    queue.close();
    EXPECT_EQ(dropped.load(), 16) << "every waiting job hears of it, on the closing thread";
    proceed.set_value();
    worker.join();
    EXPECT_EQ(ran.load(), 1) << "only the job in progress ran to its end";
}

// A stop must get through whatever waits: urgent jobs are taken when ordinary ones are
// refused, and run ahead of them in their own order; one sender holds a few places at most.
TEST(WorkerQueue, UrgentJobsGoAheadAndNoSenderFillsTheQueue) {
    WorkerQueue queue(WorkerQueue::Limits{6, 2, 3});
    std::vector<std::string> ran;
    auto job = [&ran](std::string name) { return WorkerQueue::Job{[&ran, name] { ran.push_back(name); }, {}}; };

    struct Offer {
        const char* name;
        WorkerQueue::Sender sender;
        bool urgent;
        Offered expected;
    };
    const Offer offers[] = {
        {"a1", 1, false, Offered::queued}, {"a2", 1, false, Offered::queued},
        {"a3", 1, false, Offered::full},  // a third from the same sender
        {"b1", 2, false, Offered::queued}, {"stop1", 0, true, Offered::queued},
        {"c1", 0, false, Offered::queued}, {"c2", 0, false, Offered::queued},
        {"d1", 3, false, Offered::queued},
        {"e1", 4, false, Offered::full},  // six ordinary jobs wait: the queue is full
        {"pause", 0, true, Offered::queued},  // an urgent one is taken all the same
        {"stop2", 0, true, Offered::queued},
        {"stop3", 0, true, Offered::full},  // urgent jobs have their own bound
    };
    for (const auto& o : offers) {
        auto offered = o.urgent ? queue.tryPostUrgent(job(o.name)) : queue.tryPost(job(o.name), o.sender);
        EXPECT_EQ(offered, o.expected) << o.name;
    }
    EXPECT_EQ(queue.post({[&queue] { queue.close(); }, {}}), Offered::queued);
    queue.runLoop();
    EXPECT_EQ(ran, (std::vector<std::string>{"stop1", "pause", "stop2", "a1", "a2", "b1", "c1", "c2", "d1"}));
}

// Once its job has been taken, a sender has its places back.
TEST(WorkerQueue, ASenderGetsItsPlacesBackAsItsJobsRun) {
    WorkerQueue queue(WorkerQueue::Limits{16, 1, 4});
    std::thread worker([&] { queue.runLoop(); });
    for (int i = 0; i < 50; ++i) {
        std::promise<void> done;
        ASSERT_EQ(queue.tryPost({[&done] { done.set_value(); }, {}}, 7), Offered::queued) << i;
        done.get_future().wait();
    }
    queue.close();
    worker.join();
}

}  // namespace
}  // namespace ambla::ble

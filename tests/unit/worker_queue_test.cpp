// The link worker's queue: order, its bound, and the release of every queued job on close.
#include <gtest/gtest.h>

#include <future>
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

}  // namespace
}  // namespace ambla::ble

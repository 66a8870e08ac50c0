// The server's threads: a renewal replaces every one of them while the io_context only pauses
// (nothing queued, in hand or awaited is lost), can be asked for from a pool thread, as the
// connection limits do, and never outlives stop().
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/memory.hpp"
#include "http/server_pool.hpp"
#include "support/eventually.hpp"

namespace ambla::http {
namespace {

namespace asio = boost::asio;
using ambla::test::eventually;

// Whether the thread that made it has ended: a thread's end destroys its thread_local objects.
struct ThreadMark {
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    ~ThreadMark() { *alive = false; }
};
thread_local ThreadMark mark;

// The io_context with its pool, kept running by a work guard as the server's is.
struct Running {
    static constexpr int kThreads = 3;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    ServerPool pool{kThreads};
    std::mutex lock;
    std::vector<std::shared_ptr<std::atomic<bool>>> seen;  // the marks of the threads that ran a job

    Running() { pool.start(io); }

    // Runs a job on the pool; true once it ran, noting its thread.
    bool runJob() {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        asio::post(io, [this, ran] {
            std::lock_guard guard(lock);
            seen.push_back(mark.alive);
            *ran = true;
        });
        return eventually([&] { return ran->load(); });
    }

    std::vector<std::shared_ptr<std::atomic<bool>>> marks() {
        std::lock_guard guard(lock);
        return seen;
    }
};

bool allEnded(const std::vector<std::shared_ptr<std::atomic<bool>>>& marks) {
    for (const auto& alive : marks) {
        if (*alive) return false;
    }
    return true;
}

TEST(ServerPool, ARenewalReplacesEveryThreadAndLosesNoWork) {
    if (!threadsKeepFreedMemory()) GTEST_SKIP() << "threads keep no freed memory here: nothing is renewed";
    Running running;
    // Every thread of the pool in hand at once, so that each one's mark is taken.
    std::atomic<int> gathered = 0;
    std::atomic<bool> release = false;
    for (int i = 0; i < Running::kThreads; ++i) {
        asio::post(running.io, [&] {
            { std::lock_guard guard(running.lock); running.seen.push_back(mark.alive); }
            ++gathered;
            while (!release) std::this_thread::yield();
        });
    }
    ASSERT_TRUE(eventually([&] { return gathered == Running::kThreads; }));
    const auto before = running.marks();
    ASSERT_EQ(before.size(), static_cast<std::size_t>(Running::kThreads));

    // Awaited across the renewal: a timer set before it, whenever it falls.
    std::atomic<bool> fired = false;
    asio::steady_timer timer(running.io, std::chrono::milliseconds(50));
    timer.async_wait([&](boost::system::error_code) { fired = true; });
    running.pool.renew();
    // Queued while the renewal waits for the handlers in hand.
    std::atomic<bool> queued = false;
    asio::post(running.io, [&] { queued = true; });
    release = true;

    ASSERT_TRUE(eventually([&] { return running.pool.renewals() == 1; }));
    EXPECT_TRUE(allEnded(before)) << "a thread that served before the renewal is still there";
    EXPECT_TRUE(eventually([&] { return queued && fired; })) << "queued " << queued << ", fired " << fired;
    ASSERT_TRUE(running.runJob());
    EXPECT_TRUE(*running.marks().back()) << "the pool runs on fresh threads";
}

TEST(ServerPool, RenewalsAskedFromAPoolThreadFollowOneAnother) {
    if (!threadsKeepFreedMemory()) GTEST_SKIP() << "threads keep no freed memory here: nothing is renewed";
    Running running;
    for (std::size_t round = 1; round <= 3; ++round) {
        asio::post(running.io, [&] { running.pool.renew(); });
        ASSERT_TRUE(eventually([&] { return running.pool.renewals() == round; })) << "round " << round;
        // The renewal before this one is joined by it: each one's thread has one end.
        ASSERT_TRUE(running.runJob());
    }
}

TEST(ServerPool, StopEndsARenewalUnderWayAndNoneStartsAfterIt) {
    Running running;
    ASSERT_TRUE(running.runJob());
    running.pool.renew();
    running.pool.stop();  // joins the renewal, then every thread, whatever the renewal had reached
    EXPECT_TRUE(allEnded(running.marks()));
    // A renewal that came after stop() would have restarted it.
    EXPECT_TRUE(running.io.stopped());
    const auto renewed = running.pool.renewals();
    running.pool.renew();
    running.pool.stop();
    EXPECT_EQ(running.pool.renewals(), renewed);
    EXPECT_TRUE(running.io.stopped());
}

}  // namespace
}  // namespace ambla::http

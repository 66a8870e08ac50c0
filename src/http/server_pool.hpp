// The server's threads, all running its io_context: started once, replaced by fresh ones after
// a burst of connections (then the memory the burst freed goes back), stopped once. Owned by
// the server; a renewal is asked for by the connection limits when a burst is over.
//
// Why replace them: each thread keeps up to 7 freed blocks of each small size in a cache of its
// own (glibc's tcache), which no trim reaches. After 1000 browsers had left, the pool's four
// caches held some 600 blocks of the burst, on 500 different pages: 2 MB that stayed resident.
// A thread's end empties its cache into the arenas, and the thread that replaces it takes over
// the arena it left.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace ambla::http {

class ServerPool {
public:
    explicit ServerPool(int threads) : count(threads) {}
    // Stops, if that was not done.
    ~ServerPool();
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // Runs `io` on the pool's threads; once. `io` outlives the pool's stop.
    void start(boost::asio::io_context& io);

    // From any thread, one of the pool's included; returns at once. On a thread of its own:
    // stops `io`, lets each thread finish the handler it runs and joins it, starts as many
    // fresh threads (nothing queued or awaited is lost: `io` only pauses), then gives free
    // memory back. Nothing more while a renewal is under way or once stopped; where threads
    // keep no freed memory (common/memory), only the memory is given back.
    void renew();

    // Stops `io` and joins every thread, a renewal under way first. Not from a pool thread.
    void stop();

    // Renewals carried out (tests).
    std::size_t renewals();

private:
    void startThreads();  // under `mu`
    void replaceThreads();  // the renewal's thread

    const int count;
    boost::asio::io_context* io = nullptr;
    // Guards everything below; never held while a thread is joined.
    std::mutex mu;
    std::vector<std::thread> threads;
    std::thread renewal;  // the latest renewal's thread, joined by the next one or by stop()
    bool renewing = false;
    bool stopped = false;
    std::size_t done = 0;
};

}  // namespace ambla::http

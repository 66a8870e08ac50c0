#include "http/server_pool.hpp"

#include <exception>
#include <string>

#include "common/log.hpp"
#include "common/memory.hpp"

namespace ambla::http {

ServerPool::~ServerPool() {
    stop();
}

void ServerPool::start(boost::asio::io_context& context) {
    std::lock_guard lock(mu);
    if (io != nullptr || stopped) return;
    io = &context;
    startThreads();
}

void ServerPool::startThreads() {
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([context = io] {
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (const std::exception& e) {
                    // A fault in one connection must not end the server.
                    logLine(std::string("serveur : ") + e.what());
                }
            }
        });
    }
}

void ServerPool::renew() {
    if (!threadsKeepFreedMemory()) {
        returnFreeMemory();
        return;
    }
    std::thread previous;
    {
        std::lock_guard lock(mu);
        // A renewal under way gives back what this burst freed as well.
        if (io == nullptr || stopped || renewing) return;
        renewing = true;
        previous = std::move(renewal);
        renewal = std::thread([this] { replaceThreads(); });
    }
    // That renewal had said it was over (`renewing` was false): it is ending, and this join
    // waits on nothing of this thread's.
    if (previous.joinable()) previous.join();
}

void ServerPool::replaceThreads() {
    std::vector<std::thread> leaving;
    {
        std::lock_guard lock(mu);
        if (stopped) {
            renewing = false;
            return;
        }
        leaving = std::move(threads);
    }
    io->stop();
    // Each one leaves `run` after the handler in hand; ending, it empties its cache.
    for (auto& thread : leaving) thread.join();
    bool restarted = false;
    {
        std::lock_guard lock(mu);
        // stop() joins this renewal before it stops `io`: once stopped is seen false here, the
        // restart cannot undo it.
        if (!stopped) {
            io->restart();
            startThreads();
            restarted = true;
        }
    }
    returnFreeMemory();
    std::lock_guard lock(mu);
    renewing = false;
    if (restarted) ++done;
}

void ServerPool::stop() {
    std::thread inFlight;
    {
        std::lock_guard lock(mu);
        if (stopped) return;
        stopped = true;
        inFlight = std::move(renewal);
    }
    if (inFlight.joinable()) inFlight.join();
    std::vector<std::thread> running;
    boost::asio::io_context* context = nullptr;
    {
        std::lock_guard lock(mu);
        running = std::move(threads);
        context = io;
    }
    if (context != nullptr) context->stop();
    for (auto& thread : running) thread.join();
}

std::size_t ServerPool::renewals() {
    std::lock_guard lock(mu);
    return done;
}

}  // namespace ambla::http

// The one thread that runs every WebSocket session once upgraded, and the hub's fan-outs: one
// io_context with one thread, so that a fan-out writes to each browser in place, with no lock
// taken against another thread and no wake-up per browser. Owned by the server (in WsContext);
// started with it, stopped and joined by Server::stop.
#pragma once

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ambla {

class SessionLoop {
public:
    using Executor = boost::asio::io_context::executor_type;

    SessionLoop();
    ~SessionLoop();
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    Executor executor() { return io.get_executor(); }
    // Stops the loop and joins its thread; what is still queued is destroyed with the loop.
    void stop();

private:
    // Concurrency hint 1: completions queued by the loop's own thread skip the shared queue's
    // lock and wake-up.
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<Executor> work{io.get_executor()};
    std::thread thread;
};

}  // namespace ambla

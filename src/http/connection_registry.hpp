// The HTTP connections the server still owns, and whether each is between requests, so that a
// shutdown closes the idle ones at once and waits, within its bound, for those answering. Owned
// by the server; each HTTP session is tracked from its start until it ends or its connection
// leaves for a WebSocket session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

namespace ambla::http {

class ConnectionRegistry {
public:
    // A connection's idle flag and shuttingDown are atomics so that a request does not take
    // the lock: the session writes its flag then reads shuttingDown, shutdown writes
    // shuttingDown then reads the flags, so one of the two always sees the other.
    struct Connection {
        explicit Connection(boost::beast::tcp_stream* s) : stream(s) {}
        boost::beast::tcp_stream* stream;
        std::atomic<bool> idle{true};
    };

    // Untracks the connection when its task ends, however it ends.
    struct Tracking {
        ConnectionRegistry& registry;
        std::uint64_t id;
        bool tracked = true;
        ~Tracking() { release(); }
        void release() {
            if (tracked) registry.untrack(id);
            tracked = false;
        }
    };

    // The connection's entry stays where it is until untracked (map nodes do not move).
    std::pair<std::uint64_t, Connection*> track(boost::beast::tcp_stream* stream);
    // Marks the connection busy; false when the server is shutting down.
    bool markBusy(Connection& connection);
    void markIdle(Connection& connection);
    bool shuttingDown() const { return shuttingDown_.load(); }

    // From now on no connection starts another request; the idle ones are cancelled on their
    // strands, and this waits until every connection has ended or the deadline has passed.
    void closeAndWait(std::chrono::steady_clock::time_point deadline);

private:
    void untrack(std::uint64_t id);

    std::mutex mu;  // guards the map
    std::condition_variable connectionsChanged;
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t nextConnection = 0;
    std::atomic<bool> shuttingDown_{false};
};

}  // namespace ambla::http

#include "http/connection_registry.hpp"

#include <boost/asio/post.hpp>

namespace ambla::http {

std::pair<std::uint64_t, ConnectionRegistry::Connection*> ConnectionRegistry::track(boost::beast::tcp_stream* stream) {
    std::lock_guard lock(mu);
    const std::uint64_t id = nextConnection++;
    return {id, &connections.try_emplace(id, stream).first->second};
}

bool ConnectionRegistry::markBusy(Connection& connection) {
    connection.idle.store(false);
    return !shuttingDown_.load();
}

void ConnectionRegistry::markIdle(Connection& connection) {
    connection.idle.store(true);
}

void ConnectionRegistry::untrack(std::uint64_t id) {
    std::lock_guard lock(mu);
    connections.erase(id);
    connectionsChanged.notify_all();
}

void ConnectionRegistry::closeAndWait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    shuttingDown_.store(true);
    // Idle connections are closed at once; busy ones end after their answer.
    for (auto& [id, connection] : connections) {
        if (!connection.idle.load()) continue;
        boost::beast::tcp_stream* stream = connection.stream;
        const std::uint64_t connectionId = id;  // a structured binding, which clang cannot capture
        // Runs on the connection's strand, where the session also ends: a connection still
        // tracked there still has its stream.
        boost::asio::post(stream->get_executor(), [this, id = connectionId, stream] {
            std::lock_guard lock(mu);
            if (connections.count(id)) stream->cancel();
        });
    }
    connectionsChanged.wait_until(lock, deadline, [&] { return connections.empty(); });
}

}  // namespace ambla::http

// The HTTP/1.1 server: TCP listener, one task per connection, the Host check, the router
// over the four routes, the limits on what a peer can hold, graceful shutdown. Created and
// driven by the entry.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble/link.hpp"
#include "channel/hub.hpp"
#include "channel/ws_session.hpp"
#include "common/expected.hpp"
#include "http/embedded_files.hpp"
#include "http/handlers.hpp"
#include "http/host_check.hpp"
#include "http/newcomer_pool.hpp"
#include "walks/keeper.hpp"

namespace ambla::http {

int defaultServerThreads();

struct ServerSettings {
    FileTree tree;
    SelfDownload self;
    WsSettings webSocket;
    // Short: until its request is complete a connection is a newcomer, and a stranger's
    // connections must not linger.
    std::chrono::milliseconds headerReadLimit{5'000};
    std::chrono::milliseconds bodyReadLimit{5'000};
    NewcomerPool::Limits newcomers;
    HostAllowList hosts{"", {}};
    std::optional<std::string> pairingCode;  // nothing: pairing is off
    // Connections that have shown they belong (a complete request, a WebSocket): with the
    // newcomers' 128, below the usual 1,024 descriptors, with room for the rest of the process.
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerPeer = 64;
    // GET /api/test/counters answers the live counts (tests only; off in the product).
    bool testCounters = false;
    // The walk keeper behind /api/walks and the walk of /api/info; none: no walks on this bridge.
    walks::WalkKeeper* walks = nullptr;
    // One per core, 2 to 4: more threads than cores only add context switches to every
    // fan-out (each message wakes its session's strand), and one alone delays the others.
    int threads = defaultServerThreads();
};

class Server {
public:
    // The hub and the link outlive the server.
    Server(ServerSettings settings, Hub& hub, ble::LinkControl& link);
    // Stops, if that was not done.
    ~Server();

    // Opens the listener on "host:port" (empty host: every local address; port 0: the
    // system's choice) and returns the bound port, or the error as the console shows it.
    Expected<unsigned short> listen(std::string_view address);

    // Accepts and serves on the server's own threads; returns at once.
    void serve();

    // Stops accepting, closes idle connections and waits for requests in progress, at most
    // `bound`. Upgraded WebSocket connections are no longer the server's and are left alone.
    void shutdown(std::chrono::milliseconds bound);

    // Stops the pool and joins its threads: every connection and WebSocket session still open
    // ends where it is. Called once the link no longer answers them (after LinkManager::close).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace ambla::http

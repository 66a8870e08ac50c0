// The HTTP/1.1 server: owns the pool of threads, the listener (http/listener), the connections
// it still serves (http/connection_registry), the limits on what a peer can hold, and what
// every HTTP session (http/http_session) and WebSocket session works with; starts, shuts down
// gracefully and stops. Created and driven by the entry.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "ble/link.hpp"
#include "channel/hub.hpp"
#include "common/expected.hpp"
#include "http/server_settings.hpp"

namespace ambla::http {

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

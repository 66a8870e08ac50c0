// What the HTTP server is given at start: the page files, the deadlines and limits on what a
// peer can hold, the names it answers to, pairing, the walks. Read by the server's parts,
// never changed once the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "channel/ws_session.hpp"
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
    // One per usable core (on Linux, those of the process's affinity), 2 to 4: more threads
    // than cores only add context switches to every fan-out (each message wakes its session's
    // strand) and to every connection, and one alone delays the others.
    int threads = defaultServerThreads();
};

}  // namespace ambla::http

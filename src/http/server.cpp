#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>

#include "common/cores.hpp"
#include "http/connection_limits.hpp"
#include "http/connection_records.hpp"
#include "http/connection_registry.hpp"
#include "http/http_session.hpp"
#include "http/listener.hpp"
#include "http/newcomer_pool.hpp"
#include "http/server_pool.hpp"

namespace ambla::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

struct Server::Impl {
    Impl(ServerSettings given, Hub& hub, ble::LinkControl& link)
        : settings(std::move(given)),
          hub(hub),
          link(link),
          pairing(settings.pairingCode),
          webSockets{hub, link, pairing, settings.webSocket, {}, {}},
          pool(std::make_shared<ServerPool>(settings.threads)),
          // The limits may outlive the server (a session's handle), the pool may not.
          limits(std::make_shared<ConnectionLimits>(settings.maxConnections, settings.maxConnectionsPerPeer,
                                                    [threads = std::weak_ptr(pool)] {
                                                        if (auto alive = threads.lock()) alive->renew();
                                                    })),
          newcomers(NewcomerPool::create(settings.newcomers)) {
        webSockets.sessionsStrand.emplace(asio::make_strand(io));
    }

    ServerSettings settings;
    Hub& hub;
    ble::LinkControl& link;
    PairingGate pairing;
    WsContext webSockets;
    // The threads; stopped before `io` goes, and still there while it destroys the sessions.
    std::shared_ptr<ServerPool> pool;
    std::shared_ptr<ConnectionLimits> limits;
    std::shared_ptr<NewcomerPool> newcomers;
    // The connections the server still owns, for shutdown.
    ConnectionRegistry connections;
    // The page files' answers, laid out once.
    StaticAnswers staticAnswers{settings.tree};
    SessionContext sessions{settings, link, pairing, webSockets, limits, newcomers, connections, staticAnswers};

    // Declared after everything a session touches: destroying the io_context destroys the
    // sessions' suspended coroutines, whose endings untrack their connection, so the registry
    // above must still be there (members go in reverse order).
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

int defaultServerThreads() {
    return std::clamp(usableCores(), 2, 4);
}

Server::Server(ServerSettings settings, Hub& hub, ble::LinkControl& link)
    : impl(std::make_unique<Impl>(std::move(settings), hub, link)) {
    // Every socket open at once is one the caps admit or a newcomer waiting; the listeners
    // (one, or IPv6 and IPv4) and a connection or two between accept and the pool ride on top.
    constexpr std::size_t kBesideTheCaps = 8;
    reserveConnectionRecords(impl->io, impl->settings.maxConnections + impl->settings.newcomers.places + kBesideTheCaps);
}

Server::~Server() {
    stop();
}

void Server::stop() {
    impl->pool->stop();
    // The pool is gone: the hub fans out on the publisher's thread again, where each session
    // left hands the message to the stopped strand, which never runs it.
    impl->hub.fanOutOn(std::nullopt);
}

Expected<unsigned short> Server::listen(std::string_view address) {
    auto opened = openListener(impl->io, address);
    if (!opened) return opened.error();
    // Read back from the socket, since port 0 lets the system choose.
    unsigned short bound = opened->local_endpoint().port();
    impl->acceptor.emplace(std::move(*opened));
    return bound;
}

void Server::serve() {
    impl->hub.fanOutOn(impl->webSockets.strand());
    impl->work.emplace(impl->io.get_executor());
    asio::co_spawn(impl->io, acceptLoop(impl->io, *impl->acceptor, impl->sessions), asio::detached);
    impl->pool->start(impl->io);
}

void Server::shutdown(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Closing ends the pending accept and with it the accept loop. It is done by a pool thread, so
    // shutdown has to come before stop.
    asio::post(impl->io, [this] {
        boost::system::error_code ignored;
        if (impl->acceptor) impl->acceptor->close(ignored);
    });
    impl->connections.closeAndWait(deadline);
}

}  // namespace ambla::http

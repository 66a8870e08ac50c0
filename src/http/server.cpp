#include "http/server.hpp"
#include "http/walks_api.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/connection_limits.hpp"
#include "http/newcomer_pool.hpp"
#include "http/request_origin.hpp"

namespace ambla::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTooManyConnections = "Le pont a trop de connexions ouvertes ; réessaie dans un instant.";

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto digit = hexDigitValue;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() + 0 || digit(text[i + 1]) < 0 || digit(text[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
        i += 2;
    }
    return out;
}

// Path and query of a request target in origin form ("/a?b") or absolute form ("http://h/a?b").
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
    if (target.empty()) return std::nullopt;
    if (target.front() != '/') {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return std::nullopt;
        auto slash = target.find_first_of("/?", scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        if (target.front() == '?') return std::pair<std::string, std::string>{"/", std::string(target.substr(1))};
    }
    auto question = target.find('?');
    auto path = percentDecode(target.substr(0, question));
    if (!path) return std::nullopt;
    std::string query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
    return std::pair<std::string, std::string>{std::move(*path), std::move(query)};
}

Request toRequest(const bhttp::request<bhttp::string_body>& message, std::string path, std::string query) {
    Request r;
    r.method = std::string(message.method_string());
    r.path = std::move(path);
    r.query = std::move(query);
    for (const auto& field : message) r.headers.emplace_back(field.name_string(), field.value());
    return r;
}

std::string lowerErrorText(const std::string& text) {
    std::string out = text;
    if (!out.empty()) out[0] = lowerAscii(out[0]);
    return out;
}

// The two refusals the console explains get the same words on every system (Windows words
// them otherwise, and in the user's language).
std::string bindErrorText(const boost::system::error_code& ec) {
    if (ec == asio::error::address_in_use) return "address already in use";
    if (ec == asio::error::access_denied) return "permission denied";
    return lowerErrorText(ec.message());
}

// The request parser with one more bound: a single header field longer than the fields
// container can hold (64 KiB) is refused as a header too large, where the container would
// throw from inside the read.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
    static constexpr std::size_t kLongestField = 65'000;

    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code& ec) override {
        if (nameText.size() > kLongestField || value.size() > kLongestField) {
            ec = bhttp::error::header_limit;
            return;
        }
        get().insert(name, nameText, value);
    }
};

// The peer's address as text, IPv4 when it came mapped into IPv6.
template <typename Socket>
asio::ip::address peerAddress(const Socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// Said once per connection that failed in an unforeseen way; the connection alone ends.
void logFailure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logLine(std::string("serveur : ") + e.what());
    } catch (...) {
        logLine("serveur : erreur inattendue");
    }
}

}  // namespace

struct Server::Impl {
    Impl(ServerSettings given, Hub& hub, ble::LinkControl& link)
        : settings(std::move(given)),
          hub(hub),
          link(link),
          pairing(settings.pairingCode),
          webSockets{hub, link, pairing, settings.webSocket, {}},
          limits(std::make_shared<ConnectionLimits>(settings.maxConnections, settings.maxConnectionsPerPeer)),
          newcomers(NewcomerPool::create(settings.newcomers)) {}

    ServerSettings settings;
    Hub& hub;
    ble::LinkControl& link;
    PairingGate pairing;
    WsContext webSockets;
    std::shared_ptr<ConnectionLimits> limits;
    std::shared_ptr<NewcomerPool> newcomers;

    // Connections the server still owns, and whether each is between requests. The lock guards
    // the map; a connection's idle flag and shuttingDown are atomics so that a request does not
    // take the lock: the session writes its flag then reads shuttingDown, shutdown writes
    // shuttingDown then reads the flags, so one of the two always sees the other.
    struct Connection {
        explicit Connection(beast::tcp_stream* s) : stream(s) {}
        beast::tcp_stream* stream;
        std::atomic<bool> idle{true};
    };
    std::mutex connectionsLock;
    std::condition_variable connectionsChanged;
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t nextConnection = 0;
    std::atomic<bool> shuttingDown{false};

    // Declared after everything a session touches: destroying the io_context destroys the
    // sessions' suspended coroutines, whose endings untrack their connection, so the registry
    // above must still be there (members go in reverse order).
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> session(tcp::socket socket, asio::ip::address peer);
    // Arguments are references to the caller's named objects: g++ 12 may destroy temporaries
    // of a co_await expression twice.
    asio::awaitable<bool> writeAnswer(beast::tcp_stream& stream, const Request& request, const Response& answer,
                                      bool keepAlive, unsigned version);
    asio::awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string_view text, unsigned version);
    Response answerFor(const Request& request, std::string_view body, const ApiCaller& caller);

    // The connection's entry stays where it is until untracked (map nodes do not move).
    std::pair<std::uint64_t, Connection*> track(beast::tcp_stream* stream);
    // Marks the connection busy; false when the server is shutting down.
    bool markBusy(Connection& connection);
    void markIdle(Connection& connection);
    void untrack(std::uint64_t id);

    // Untracks the connection when its task ends, however it ends.
    struct Tracking {
        Impl& impl;
        std::uint64_t id;
        bool tracked = true;
        ~Tracking() { release(); }
        void release() {
            if (tracked) impl.untrack(id);
            tracked = false;
        }
    };
};

std::pair<std::uint64_t, Server::Impl::Connection*> Server::Impl::track(beast::tcp_stream* stream) {
    std::lock_guard lock(connectionsLock);
    const std::uint64_t id = nextConnection++;
    return {id, &connections.try_emplace(id, stream).first->second};
}

bool Server::Impl::markBusy(Connection& connection) {
    connection.idle.store(false);
    return !shuttingDown.load();
}

void Server::Impl::markIdle(Connection& connection) {
    connection.idle.store(true);
}

void Server::Impl::untrack(std::uint64_t id) {
    std::lock_guard lock(connectionsLock);
    connections.erase(id);
    connectionsChanged.notify_all();
}

Response Server::Impl::answerFor(const Request& request, std::string_view body, const ApiCaller& caller) {
    if (settings.testCounters && request.path == "/api/test/counters") {
        Response counts;
        counts.set("Content-Type", "application/json; charset=utf-8");
        counts.set("Cache-Control", "no-store");
        counts.body = "{\"sessions\":" + std::to_string(liveWebSocketSessions()) +
                      ",\"connections\":" + std::to_string(limits->open()) +
                      ",\"newcomers\":" + std::to_string(newcomers->waiting()) + "}";
        return counts;
    }
    if (auto redirect = redirectToCleanPath(request)) return *redirect;
    if (isWalksPath(request.path)) return serveWalks(settings.walks, pairing, request, caller, body);
    switch (routeFor(request.path)) {
        case Route::info:
            return serveInfo(link, request, settings.walks ? walks::toJson(settings.walks->live()) : nullptr);
        case Route::self:
            return serveSelf(settings.self, request);
        case Route::websocket:  // handled before, when the request asks for an upgrade
        case Route::files:
            break;
    }
    return serveStatic(settings.tree, request);
}

asio::awaitable<void> Server::Impl::refuse(beast::tcp_stream& stream, int status, std::string_view text,
                                           unsigned version) {
    const Request none;
    const Response answer = plainError(status, text);
    co_await writeAnswer(stream, none, answer, false, version);
}

asio::awaitable<bool> Server::Impl::writeAnswer(beast::tcp_stream& stream, const Request& request,
                                                const Response& answer, bool keepAlive, unsigned version) {
    const bool head = request.method == "HEAD";
    const bool bodyAllowed =
        answer.status != 304 && answer.status != 204 && !(answer.status >= 100 && answer.status < 200);

    bhttp::response<bhttp::buffer_body> message{static_cast<bhttp::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) message.insert(name, value);
    if (bodyAllowed) message.content_length(answer.contentLength());
    message.keep_alive(keepAlive);

    bhttp::response_serializer<bhttp::buffer_body> serializer{message};
    // The header first, then the body in pieces: memory at once, files in chunks.
    message.body().data = nullptr;
    message.body().more = false;
    if (head || !bodyAllowed) {
        auto [ec, n] = co_await bhttp::async_write(stream, serializer, kTuple);
        co_return !ec;
    }
    if (!answer.file) {
        // The header laid out by Beast, gathered into one buffer: written as Beast's own
        // sequence it costs an iteration over every field for each write attempt.
        std::string header;
        serializer.split(true);
        beast::error_code ec;
        while (!ec && !serializer.is_header_done()) {
            serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
                for (auto piece : beast::buffers_range_ref(buffers))
                    header.append(static_cast<const char*>(piece.data()), piece.size());
                serializer.consume(beast::buffer_bytes(buffers));
            });
        }
        if (ec) co_return false;
        std::string_view body = answer.bodyView();
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::buffer(body.data(), body.size())};
        auto [written, n] = co_await asio::async_write(stream, pieces, kTuple);
        co_return !written;
    }

    std::ifstream file(*answer.file, std::ios::binary);
    if (!file) co_return false;  // vanished since it was checked: nothing better than closing
    file.seekg(static_cast<std::streamoff>(answer.fileOffset));
    std::vector<char> chunk(64 * 1024);
    std::uint64_t left = answer.fileLength;
    {
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTuple);
        if (ec) co_return false;
    }
    while (left > 0) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
        file.read(chunk.data(), want);
        std::streamsize got = file.gcount();
        if (got <= 0) co_return false;
        left -= static_cast<std::uint64_t>(got);
        message.body().data = chunk.data();
        message.body().size = static_cast<std::size_t>(got);
        message.body().more = left > 0;
        auto [ec, n] = co_await bhttp::async_write(stream, serializer, kTuple);
        if (ec && ec != bhttp::error::need_buffer) co_return false;
    }
    co_return true;
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket, asio::ip::address peer) {
    beast::tcp_stream stream(std::move(socket));
    auto [id, connection] = track(&stream);
    Tracking tracking{*this, id};
    beast::flat_buffer buffer;
    const std::string peerText = peer.to_string();
    // The connection as the newcomers' pool may ask to close it: only on its strand, and only
    // while this task still has the stream.
    auto closer = std::make_shared<beast::tcp_stream*>(&stream);
    struct ForgetStream {
        std::shared_ptr<beast::tcp_stream*> closer;
        ~ForgetStream() { *closer = nullptr; }
    } forgetStream{closer};
    auto giveWay = [closer, executor = stream.get_executor()] {
        asio::post(executor, [closer] {
            if (*closer) (*closer)->cancel();
        });
    };
    std::shared_ptr<void> hold;  // a place among the connections that belong, from the first request on

    for (;;) {
        // Until its request is complete, the connection waits among the newcomers, where a
        // stranger holding connections open only pushes out the longest waiting.
        NewcomerPool::Place waitingPlace = newcomers->enter(peerText, giveWay);
        RequestParser parser;
        parser.header_limit(1024 * 1024);
        parser.body_limit(1024 * 1024);

        stream.expires_after(settings.headerReadLimit);
        auto [headerError, headerBytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
        if (headerError) {
            if (headerError == bhttp::error::header_limit) {
                co_await refuse(stream, 431, "431 Request Header Fields Too Large", 11);
            } else if (headerError != bhttp::error::end_of_stream && headerError != beast::error::timeout &&
                       headerError != asio::error::eof && headerError != asio::error::operation_aborted &&
                       headerError != asio::error::connection_reset && headerError != asio::error::bad_descriptor) {
                co_await refuse(stream, 400, "400 Bad Request", 11);
            }
            break;
        }
        if (!markBusy(*connection)) break;

        // Only the bridge's own names: a page whose name was rebound to this address gets nothing.
        const auto& header = parser.get();
        const auto hostFields = static_cast<std::size_t>(std::distance(header.equal_range(bhttp::field::host).first,
                                                                       header.equal_range(bhttp::field::host).second));
        if (auto problem = hostProblem(header.version(), hostFields, header.target(), settings.hosts)) {
            co_await refuse(stream, 400, *problem, header.version());
            break;
        }
        std::optional<std::string> refusedHost;
        for (auto [field, end] = header.equal_range(bhttp::field::host); field != end; ++field) {
            if (!settings.hosts.allows(field->value())) refusedHost = std::string(field->value());
        }
        if (refusedHost) {
            co_await refuse(stream, 403, hostRefusalText(*refusedHost), header.version());
            break;
        }

        // The body has its deadline too: a peer that stops sending does not keep the connection.
        // A request without a body is complete with its header: no timer armed, no read started.
        if (!parser.is_done()) {
            stream.expires_after(settings.bodyReadLimit);
            auto [bodyError, bodyBytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
            if (bodyError) {
                if (bodyError == bhttp::error::body_limit) {
                    co_await refuse(stream, 413, "413 Request Entity Too Large", 11);
                }
                break;
            }
        }
        stream.expires_never();
        auto message = parser.release();

        auto target = splitTarget(message.target());
        if (!target) {
            co_await refuse(stream, 400, "400 Bad Request", message.version());
            break;
        }
        Request request = toRequest(message, std::move(target->first), std::move(target->second));

        // A proxy on this computer passes on browsers from anywhere: only a request that came
        // straight from a loopback peer, by a loopback name, is this computer's.
        auto host = request.header("Host");
        const bool proxied = cameThroughProxy([&](std::string_view name) { return request.header(name).has_value(); });
        const bool onThisComputer = peer.is_loopback() && host && isLoopbackName(hostNameOf(*host)) && !proxied;

        if (routeFor(request.path) == Route::websocket) {
            // The connection leaves the server: it is neither closed nor waited for on shutdown.
            // It keeps its place among the connections until the session ends.
            WsPeer who{peerText, onThisComputer, {}};
            *closer = nullptr;
            if (!hold && !who.onThisComputer && pairing.enabled()) {
                // Not yet paired: still a newcomer (its refusal is short), and it takes its
                // place among those that belong only once its code is right.
                who.admit = [limits = limits, peerText] { return limits->admit(peerText); };
                hold = std::move(waitingPlace);
            } else if (!hold && !(hold = limits->admit(peerText))) {
                co_await refuse(stream, 503, kTooManyConnections, message.version());
                break;
            }
            tracking.release();
            startWebSocketSession(stream.release_socket(), std::move(message), std::move(who), webSockets,
                                  std::move(hold));
            co_return;
        }

        // Complete: the connection has shown it belongs, and takes its place among those that do.
        if (!hold && !(hold = limits->admit(peerText))) {
            co_await refuse(stream, 503, kTooManyConnections, message.version());
            break;
        }
        waitingPlace.reset();

        const ApiCaller caller{peerText, onThisComputer};
        const Response answer = answerFor(request, message.body(), caller);
        const bool keepAlive = message.keep_alive();
        const unsigned version = message.version();
        bool written = co_await writeAnswer(stream, request, answer, keepAlive, version);
        markIdle(*connection);
        if (!written || !keepAlive || shuttingDown.load()) break;
    }

    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
    constexpr std::chrono::milliseconds kFirstPause{50};
    constexpr std::chrono::milliseconds kLongestPause{1000};
    std::chrono::milliseconds pause = kFirstPause;
    bool troubled = false;
    for (;;) {
        // Each connection gets its own strand; a WebSocket session keeps it.
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), kTuple);
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: wait longer and longer, and say so once until
            // accepting works again.
            if (!troubled) logLine("serveur : accept : " + lowerErrorText(ec.message()));
            troubled = true;
            asio::steady_timer timer(io, pause);
            co_await timer.async_wait(kTuple);
            pause = std::min(pause * 2, kLongestPause);
            continue;
        }
        troubled = false;
        pause = kFirstPause;

        auto executor = socket.get_executor();
        asio::ip::address peer = peerAddress(socket);
        // Small messages go out at once (frames, states), as browsers expect of a live view.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(executor, session(std::move(socket), std::move(peer)), logFailure);
    }
}

int defaultServerThreads() {
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
}

Server::Server(ServerSettings settings, Hub& hub, ble::LinkControl& link)
    : impl(std::make_unique<Impl>(std::move(settings), hub, link)) {}

Server::~Server() {
    stop();
}

void Server::stop() {
    impl->io.stop();
    for (auto& t : impl->threads) {
        if (t.joinable()) t.join();
    }
}

Expected<unsigned short> Server::listen(std::string_view address) {
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    std::string host, port;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos)
            return Error{prefix + "address " + std::string(address) + ": missing ']' in address"};
        host = address.substr(1, close - 1);
        if (close + 1 >= address.size() || address[close + 1] != ':') {
            return Error{prefix + "address " + std::string(address) + ": missing port in address"};
        }
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos)
            return Error{prefix + "address " + std::string(address) + ": missing port in address"};
        host = address.substr(0, colon);
        if (host.find(':') != std::string::npos)
            return Error{prefix + "address " + std::string(address) + ": too many colons in address"};
        port = address.substr(colon + 1);
    }

    boost::system::error_code ec;
    std::vector<tcp::endpoint> candidates;
    tcp::resolver resolver(impl->io);
    if (host.empty()) {
        // Every local address: IPv6 with IPv4 mapped in where the system allows, else IPv4.
        auto results = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
        if (ec) return Error{prefix + "lookup port " + port + ": " + lowerErrorText(ec.message())};
        candidates.push_back(results.begin()->endpoint());
        candidates.push_back(tcp::endpoint(tcp::v4(), results.begin()->endpoint().port()));
    } else {
        auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
        if (ec) return Error{prefix + "lookup " + host + ": " + lowerErrorText(ec.message())};
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4())
                candidates.insert(candidates.begin(), entry.endpoint());
            else
                candidates.push_back(entry.endpoint());
        }
        candidates.resize(1);
    }

    std::string lastError;
    for (const auto& endpoint : candidates) {
        tcp::acceptor acceptor(impl->io);
        acceptor.open(endpoint.protocol(), ec);
        if (ec) {
            lastError = "socket: " + lowerErrorText(ec.message());
            continue;
        }
        if (endpoint.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
#if !defined(_WIN32)
        // On Windows this option would let the bind take a port that another program listens on.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        acceptor.bind(endpoint, ec);
        if (ec) {
            lastError = "bind: " + bindErrorText(ec);
            if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
            continue;
        }
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            lastError = "listen: " + lowerErrorText(ec.message());
            continue;
        }
        unsigned short bound = acceptor.local_endpoint().port();
        impl->acceptor.emplace(std::move(acceptor));
        return bound;
    }
    return Error{prefix + lastError};
}

void Server::serve() {
    impl->work.emplace(impl->io.get_executor());
    asio::co_spawn(impl->io, impl->acceptLoop(), asio::detached);
    for (int i = 0; i < impl->settings.threads; ++i) {
        impl->threads.emplace_back([this] {
            for (;;) {
                try {
                    impl->io.run();
                    return;
                } catch (const std::exception& e) {
                    // A fault in one connection must not end the server.
                    logLine(std::string("serveur : ") + e.what());
                }
            }
        });
    }
}

void Server::shutdown(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    asio::post(impl->io, [this] {
        boost::system::error_code ignored;
        if (impl->acceptor) impl->acceptor->close(ignored);
    });
    std::unique_lock lock(impl->connectionsLock);
    impl->shuttingDown.store(true);
    // Idle connections are closed at once; busy ones end after their answer.
    for (auto& [id, connection] : impl->connections) {
        if (!connection.idle.load()) continue;
        beast::tcp_stream* stream = connection.stream;
        const std::uint64_t connectionId = id;  // a structured binding, which clang cannot capture
        // Runs on the connection's strand, where the session also ends: a connection still
        // tracked there still has its stream.
        asio::post(stream->get_executor(), [impl = impl.get(), id = connectionId, stream] {
            std::lock_guard lock(impl->connectionsLock);
            if (impl->connections.count(id)) stream->cancel();
        });
    }
    impl->connectionsChanged.wait_until(lock, deadline, [&] { return impl->connections.empty(); });
}

}  // namespace ambla::http

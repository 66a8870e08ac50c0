#include "http/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstddef>
#include <iterator>
#include <memory_resource>
#include <optional>
#include <string>

#include "common/failure_log.hpp"
#include "common/log.hpp"
#include "http/answer_writer.hpp"
#include "http/handlers.hpp"
#include "http/host_check.hpp"
#include "http/request_origin.hpp"
#include "http/request_target.hpp"
#include "http/walks_api.hpp"

namespace ambla::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request's header fields live in an arena of the request's own, over room the connection
// keeps: reading a kept connection's next request allocates nothing for them.
using ArenaFields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;
using IncomingRequest = bhttp::request<bhttp::string_body, ArenaFields>;
// Most browsers' requests fit; a longer header takes more from the heap for that request only.
constexpr std::size_t kFieldsRoom = 4096;

// The request as the WebSocket session keeps it, on the heap: it outlives the request's arena.
bhttp::request<bhttp::string_body> onTheHeap(IncomingRequest&& message) {
    bhttp::request<bhttp::string_body> copy;
    copy.method_string(message.method_string());  // kept as sent, a method Beast does not know too
    copy.target(message.target());
    copy.version(message.version());
    for (const auto& field : message) copy.insert(field.name(), field.name_string(), field.value());
    copy.body() = std::move(message.body());
    return copy;
}

Request toRequest(const IncomingRequest& message, std::string path, std::string query) {
    Request r;
    r.method = std::string(message.method_string());
    r.path = std::move(path);
    r.query = std::move(query);
    for (const auto& field : message) r.headers.emplace_back(field.name_string(), field.value());
    return r;
}

// What of the request picks a prepared page answer, read in place: the first field of each
// name, as Request::header finds it.
StaticQuery staticQueryOf(const IncomingRequest& message) {
    StaticQuery query;
    query.method = message.method_string();
    query.target = message.target();
    query.version = message.version();
    query.keepAlive = message.keep_alive();
    for (const auto& field : message) {
        switch (field.name()) {
            case bhttp::field::accept_encoding:
                if (!query.acceptEncoding) query.acceptEncoding = field.value();
                break;
            case bhttp::field::if_none_match:
                if (!query.ifNoneMatch) query.ifNoneMatch = field.value();
                break;
            case bhttp::field::range:
            case bhttp::field::if_range:
                query.rangeAsked = true;
                break;
            default:
                break;
        }
    }
    return query;
}

// The request parser with one more bound: a single header field longer than the fields
// container can hold (64 KiB) is refused as a header too large, where the container would
// throw from inside the read.
class RequestParser final : public bhttp::request_parser<bhttp::string_body, std::pmr::polymorphic_allocator<char>> {
    static constexpr std::size_t kLongestField = 65'000;

public:
    explicit RequestParser(std::pmr::memory_resource& arena)
        : bhttp::request_parser<bhttp::string_body, std::pmr::polymorphic_allocator<char>>(
              std::piecewise_construct, std::make_tuple(),
              std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena))) {}

private:
    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code& ec) override {
        if (nameText.size() > kLongestField || value.size() > kLongestField) {
            ec = bhttp::error::header_limit;
            return;
        }
        get().insert(name, nameText, value);
    }
};

// A connection's first header, read from what the socket already holds: a browser sends its
// request as soon as it has connected, so it is usually all there, and it then needs no deadline,
// no wait and no turn of the pool. would_block when more is to come, and the caller waits for it
// (the bytes read so far stay in the buffer and the parser). A socket that is not non-blocking
// (the listener makes every one so) is only waited for.
beast::error_code readHeaderAtOnce(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    if (!stream.socket().non_blocking()) return asio::error::would_block;
    beast::error_code ec;
    bhttp::read_header(stream.socket(), buffer, parser, ec);
    return ec;
}

// Small writes go out at once on a connection that stays open (the answers that follow,
// WebSocket frames and states), as browsers expect of a live view. One that closes after its
// answer does without: its shutdown sends what is left whole.
void sendSmallWritesAtOnce(beast::tcp_stream& stream, bool& done) {
    if (done) return;
    beast::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    done = true;
}

// Said once per connection that failed in an unforeseen way; the connection alone ends.
void logSessionFailure(std::exception_ptr failure) { logFailure("serveur", failure); }

// A complete request to its handler (the test counters, a clean-path redirect, the walks, the
// router's pick), which returns its answer.
Response answerFor(SessionContext& context, const Request& request, std::string_view body, const ApiCaller& caller) {
    const ServerSettings& settings = context.settings;
    if (settings.testCounters && request.path == "/api/test/counters") {
        Response counts;
        counts.set("Content-Type", "application/json; charset=utf-8");
        counts.set("Cache-Control", "no-store");
        counts.body = "{\"sessions\":" + std::to_string(liveWebSocketSessions()) +
                      ",\"connections\":" + std::to_string(context.limits->open()) +
                      ",\"newcomers\":" + std::to_string(context.newcomers->waiting()) + "}";
        return counts;
    }
    if (auto redirect = redirectToCleanPath(request)) return *redirect;
    if (isWalksPath(request.path)) return serveWalks(settings.walks, context.pairing, request, caller, body);
    switch (routeFor(request.path)) {
        case Route::info:
            return serveInfo(context.link, request, settings.walks ? walks::toJson(settings.walks->live()) : nullptr);
        case Route::self:
            return serveSelf(settings.self, request);
        case Route::websocket:  // handled before, when the request asks for an upgrade
        case Route::files:
            break;
    }
    return serveStatic(settings.tree, request);
}

asio::awaitable<void> session(tcp::socket socket, asio::ip::address peer, SessionContext& context) {
    const ServerSettings& settings = context.settings;
    auto& limits = context.limits;
    auto& newcomers = context.newcomers;
    auto& pairing = context.pairing;
    beast::tcp_stream stream(std::move(socket));
    auto [id, connection] = context.connections.track(&stream);
    ConnectionRegistry::Tracking tracking{context.connections, id};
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
    // Its seat in the newcomers' room, for every request it waits for.
    const auto seat = newcomers->seat(peerText, std::move(giveWay));
    std::shared_ptr<void> hold;  // a place among the connections that belong, from the first request on
    bool firstRequest = true;
    bool smallWritesAtOnce = false;
    alignas(std::max_align_t) std::array<std::byte, kFieldsRoom> fieldsRoom;

    for (;;) {
        // Until its request is complete, the connection waits among the newcomers, where a
        // stranger holding connections open only pushes out the longest waiting.
        NewcomerPool::Place waitingPlace = newcomers->enter(seat);
        // Ends with the request, after the parser and the message that use it.
        std::pmr::monotonic_buffer_resource fieldsArena(fieldsRoom.data(), fieldsRoom.size(),
                                                        std::pmr::new_delete_resource());
        RequestParser parser(fieldsArena);
        parser.header_limit(1024 * 1024);
        parser.body_limit(1024 * 1024);

        // The first request is usually there already; a later one on a kept connection seldom
        // is, and trying it at once would cost a read that finds nothing.
        beast::error_code headerError = firstRequest ? readHeaderAtOnce(stream, buffer, parser) : asio::error::would_block;
        firstRequest = false;
        if (headerError == asio::error::would_block) {
            stream.expires_after(settings.headerReadLimit);
            auto [readError, headerBytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
            headerError = readError;
        }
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
        if (!context.connections.markBusy(*connection)) break;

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
        if (message.keep_alive()) sendSmallWritesAtOnce(stream, smallWritesAtOnce);

        // A page file laid out at start goes out as it is: nothing to decode, route or lay out.
        const std::optional<PreparedAnswer> prepared = context.staticAnswers.find(staticQueryOf(message));
        Request request;
        bool onThisComputer = false;
        if (!prepared) {
            auto target = splitTarget(message.target());
            if (!target) {
                co_await refuse(stream, 400, "400 Bad Request", message.version());
                break;
            }
            request = toRequest(message, std::move(target->first), std::move(target->second));

            // A proxy on this computer passes on browsers from anywhere: only a request that came
            // straight from a loopback peer, by a loopback name, is this computer's.
            auto host = request.header("Host");
            const bool proxied =
                cameThroughProxy([&](std::string_view name) { return request.header(name).has_value(); });
            onThisComputer = peer.is_loopback() && host && isLoopbackName(hostNameOf(*host)) && !proxied;

            if (routeFor(request.path) == Route::websocket) {
                // The connection leaves the server: it is neither closed nor waited for on shutdown.
                // It keeps its place among the connections until the session ends.
                WsPeer who{peerText, onThisComputer, {}};
                *closer = nullptr;
                if (!hold && !who.onThisComputer && pairing.enabled()) {
                    // Not yet paired: still a newcomer (its refusal is short), and it takes its
                    // place among those that belong only once its code is right.
                    who.admit = [limits = limits, peerText] { return limits->admit(peerText); };
                    hold = std::move(waitingPlace).shared();
                } else if (!hold && !(hold = limits->admit(peerText))) {
                    co_await refuseBusy(stream, message.version());
                    break;
                }
                sendSmallWritesAtOnce(stream, smallWritesAtOnce);
                tracking.release();
                startWebSocketSession(stream.release_socket(), onTheHeap(std::move(message)), std::move(who),
                                      context.webSockets, std::move(hold));
                co_return;
            }
        }

        // Complete: the connection has shown it belongs, and takes its place among those that do.
        if (!hold && !(hold = limits->admit(peerText))) {
            co_await refuseBusy(stream, message.version());
            break;
        }
        waitingPlace.reset();

        const bool keepAlive = message.keep_alive();
        bool written = false;
        if (prepared) {
            written = co_await writePrepared(stream, prepared->header, prepared->body);
        } else {
            const ApiCaller caller{peerText, onThisComputer};
            const Response answer = answerFor(context, request, message.body(), caller);
            const unsigned version = message.version();
            written = co_await writeAnswer(stream, request, answer, keepAlive, version);
        }
        context.connections.markIdle(*connection);
        if (!written || !keepAlive || context.connections.shuttingDown()) break;
    }

    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace

void startHttpSession(tcp::socket socket, asio::ip::address peer, SessionContext& context) {
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket), std::move(peer), context), logSessionFailure);
}

}  // namespace ambla::http

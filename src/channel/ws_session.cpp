// One browser's session: registration with the hub, "hello", the reader that turns messages
// into link-manager calls, and the writer that drains the queue and pings.
#include "channel/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "channel/hex.hpp"
#include "channel/json.hpp"
#include "common/log.hpp"
#include "http/message.hpp"

namespace ambla {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Refusal {
    bhttp::status status;
    std::string reason;  // goes into the "websocket : %v" log line
    bool versionHeader = false;
};

bool hasToken(std::string_view header, std::string_view token) {
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t comma = header.find(',', start);
        if (comma == std::string_view::npos) comma = header.size();
        std::string_view item = header.substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (http::equalFoldAscii(item, token)) return true;
        start = comma + 1;
    }
    return false;
}

// The host and port of an Origin such as "http://192.168.1.20:8080" (empty when unreadable).
std::string_view originHost(std::string_view origin) {
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = origin.substr(scheme + 3);
    auto end = rest.find_first_of("/?#");
    rest = rest.substr(0, end);
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return rest;
}

std::optional<Refusal> checkUpgrade(const bhttp::request<bhttp::string_body>& request) {
    auto field = [&](bhttp::field f) { return std::string_view(request[f]); };
    if (!hasToken(field(bhttp::field::connection), "upgrade")) {
        return Refusal{
            bhttp::status::bad_request,
            "le client n'utilise pas le protocole websocket : jeton « upgrade » absent de l'en-tête Connection"};
    }
    if (!hasToken(field(bhttp::field::upgrade), "websocket")) {
        return Refusal{
            bhttp::status::bad_request,
            "le client n'utilise pas le protocole websocket : jeton « websocket » absent de l'en-tête Upgrade"};
    }
    if (request.method() != bhttp::verb::get) {
        return Refusal{bhttp::status::method_not_allowed,
                       "le client n'utilise pas le protocole websocket : la méthode n'est pas GET"};
    }
    if (field(bhttp::field::sec_websocket_version) != "13") {
        return Refusal{bhttp::status::bad_request, "version du protocole websocket non prise en charge", true};
    }
    // Same origin only: a page from elsewhere must not drive the treadmill.
    auto origin = request.find(bhttp::field::origin);
    if (origin != request.end()) {
        std::string_view host = originHost(origin->value());
        if (!http::equalFoldAscii(host, field(bhttp::field::host))) {
            return Refusal{bhttp::status::forbidden, "origine refusée : " + std::string(origin->value())};
        }
    }
    if (field(bhttp::field::sec_websocket_key).empty()) {
        return Refusal{bhttp::status::bad_request,
                       "le client n'utilise pas le protocole websocket : clé Sec-WebSocket-Key absente"};
    }
    return std::nullopt;
}

asio::awaitable<void> refuse(tcp::socket socket, Refusal refusal) {
    bhttp::response<bhttp::string_body> answer{refusal.status, 11};
    answer.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    answer.set("X-Content-Type-Options", "nosniff");
    answer.set(bhttp::field::connection, "close");
    if (refusal.versionHeader) answer.set(bhttp::field::sec_websocket_version, "13");
    answer.body() = std::string(bhttp::obsolete_reason(refusal.status)) + "\n";
    answer.prepare_payload();
    co_await bhttp::async_write(socket, answer, kTuple);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// The link's write as an asynchronous operation: the completion comes back on the caller's
// executor (the session's strand), whichever thread of the link finished the write.
template <typename Token>
auto asyncWrite(ble::LinkControl& link, std::vector<std::uint8_t> bytes, Token&& token) {
    return asio::async_initiate<Token, void(Status)>(
        [&link](auto handler, std::vector<std::uint8_t> bytes) {
            auto executor =
                asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto pending = std::make_shared<decltype(handler)>(std::move(handler));
            link.write(std::move(bytes), [pending, executor](Status result) {
                asio::post(executor,
                           [pending, result = std::move(result)]() mutable { (*pending)(std::move(result)); });
            });
        },
        token, std::move(bytes));
}

// "192.168.1.20" rather than "::ffff:192.168.1.20" when the listener takes both families.
std::string remoteAddressText(const tcp::socket& socket) {
    beast::error_code ec;
    auto address = socket.remote_endpoint(ec).address();
    if (ec) return "?";
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

class Session final : public ClientQueue, public std::enable_shared_from_this<Session> {
public:
    using Channel = asio::experimental::concurrent_channel<void(beast::error_code, EncodedMessage)>;

    Session(tcp::socket socket, Hub& hub, ble::LinkControl& link, const WsSettings& settings)
        : ws(std::move(socket)),
          out(ws.get_executor(), settings.queueCapacity),
          readTimer(ws.get_executor()),
          writeTimer(ws.get_executor()),
          pingTimer(ws.get_executor()),
          hub(hub),
          link(link),
          settings(settings) {}

    bool offer(EncodedMessage message) override { return out.try_send(beast::error_code{}, std::move(message)); }
    std::string peer() const override { return peerAddress; }

    asio::awaitable<void> run(bhttp::request<bhttp::string_body> request) {
        auto self = shared_from_this();
        ws.set_option(
            websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        ws.auto_fragment(false);  // every message goes out as one frame
        ws.write_buffer_bytes(4096);
        ws.read_message_max(settings.readLimit);
        auto [acceptError] = co_await ws.async_accept(request, kTuple);
        if (acceptError) {
            logLine("websocket : " + acceptError.message());
            co_return;
        }

        peerAddress = remoteAddressText(ws.next_layer());
        hub.add(self);
        asio::co_spawn(ws.get_executor(), writePump(self), asio::detached);

        // Greet with the state as it is now; a broadcast that came in since the registration
        // is already ahead of it in the queue.
        OutMsg hello{"hello", link.info(), "", "", ""};
        offer(std::make_shared<const std::string>(encodeOutMsg(hello)));
        co_await readPump(self);
    }

private:
    void closeConnection() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }

    // Closes the connection once the timer's expiry has passed; a moved expiry re-arms it.
    // self keeps the session alive for as long as the coroutine waits.
    asio::awaitable<void> enforce(asio::steady_timer& timer, [[maybe_unused]] std::shared_ptr<Session> self) {
        for (;;) {
            co_await timer.async_wait(kTuple);
            if (closed) co_return;
            if (timer.expiry() <= Clock::now()) {
                closeConnection();
                co_return;
            }
        }
    }

    asio::awaitable<void> readPump(std::shared_ptr<Session> self) {
        readTimer.expires_after(settings.readDeadline);
        asio::co_spawn(ws.get_executor(), enforce(readTimer, self), asio::detached);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) readTimer.expires_after(settings.readDeadline);
        });

        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [readError, size] = co_await ws.async_read(buffer, kTuple);
            if (readError) break;
            // Text or binary alike: the bytes are decoded as JSON.
            auto message = decodeInMsg(beast::buffers_to_string(buffer.data()));
            if (!message) continue;
            if (message->Type == "connect") {
                link.connect();
            } else if (message->Type == "disconnect") {
                link.disconnect();
            } else if (message->Type == "write") {
                co_await carryOutWrite(message->Data);
            }
        }

        hub.remove(self);
        closed = true;
        readTimer.cancel();
        // Wakes the writer, which would otherwise wait on an empty queue for ever and keep the
        // session alive after its browser left.
        out.close();
        closeConnection();
    }

    // The next message is read only once the write has been carried out, which keeps each
    // browser's writes in order without holding a server thread on the link manager.
    asio::awaitable<void> carryOutWrite(const std::string& text) {
        auto bytes = parseHex(text);
        if (!bytes) {
            hub.publishLog("!", bytes.error().message);
            co_return;
        }
        Status result = co_await asyncWrite(link, std::move(*bytes), asio::use_awaitable);
        if (result) hub.publishLog("!", result->message);
    }

    // Keeps the 25-s beat. It does not race a receive against the timer, which could take a
    // message off the queue and drop it: it raises a flag and wakes the writer with an empty
    // entry (when the queue is full the writer is awake anyway). self keeps the session alive.
    asio::awaitable<void> pingTicker([[maybe_unused]] std::shared_ptr<Session> self) {
        pingTimer.expires_after(settings.pingInterval);
        for (;;) {
            auto [e] = co_await pingTimer.async_wait(kTuple);
            if (closed) co_return;
            if (e) continue;  // woken early; the expiry still holds
            pingTimer.expires_at(pingTimer.expiry() + settings.pingInterval);
            pingDue = true;
            out.try_send(beast::error_code{}, nullptr);
        }
    }

    asio::awaitable<void> writePump(std::shared_ptr<Session> self) {
        writeTimer.expires_at(Clock::time_point::max());
        asio::co_spawn(ws.get_executor(), enforce(writeTimer, self), asio::detached);
        asio::co_spawn(ws.get_executor(), pingTicker(self), asio::detached);
        for (;;) {
            auto [receiveError, message] = co_await out.async_receive(kTuple);
            if (receiveError) break;
            beast::error_code writeError;
            if (pingDue) {
                pingDue = false;
                writeTimer.expires_after(settings.writeDeadline);
                auto [e] = co_await ws.async_ping({}, kTuple);
                writeError = e;
            }
            if (!writeError && message) {
                writeTimer.expires_after(settings.writeDeadline);
                ws.text(true);
                auto [e, written] = co_await ws.async_write(asio::buffer(*message), kTuple);
                writeError = e;
            }
            writeTimer.expires_at(Clock::time_point::max());
            if (writeError) break;
        }
        closed = true;
        pingTimer.cancel();
        writeTimer.cancel();
        closeConnection();
    }

    websocket::stream<tcp::socket> ws;
    Channel out;
    asio::steady_timer readTimer;
    asio::steady_timer writeTimer;
    asio::steady_timer pingTimer;
    Hub& hub;
    ble::LinkControl& link;
    const WsSettings& settings;
    bool closed = false;      // on the session's strand only
    bool pingDue = false;     // on the session's strand only
    std::string peerAddress;  // set before the session joins the hub, never changed after
};

}  // namespace

void startWebSocketSession(tcp::socket socket, bhttp::request<bhttp::string_body> request, Hub& hub,
                           ble::LinkControl& link, const WsSettings& settings) {
    // The socket's executor is the connection's strand: everything of one session runs on it.
    auto strand = socket.get_executor();
    tcp::socket& onStrand = socket;
    if (auto refusal = checkUpgrade(request)) {
        logLine("websocket : " + refusal->reason);
        asio::co_spawn(strand, refuse(std::move(onStrand), std::move(*refusal)), asio::detached);
        return;
    }
    auto session = std::make_shared<Session>(std::move(onStrand), hub, link, settings);
    asio::co_spawn(
        strand, [session, request = std::move(request)]() mutable { return session->run(std::move(request)); },
        asio::detached);
}

}  // namespace ambla

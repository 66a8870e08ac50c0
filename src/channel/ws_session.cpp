// One browser's session: the upgrade checks, registration with the hub, "hello", the reader
// that turns messages into link calls, the pings, and the messages handed to its socket, which
// sends each at once when nothing is being written or queues it behind the write in flight
// (channel/frame_socket). Every session runs on one strand of the HTTP pool, its socket staying
// where it was accepted. A session has one end, whichever side stops first: finish() closes the
// socket, its queue and the timers; the coroutines then return, and the destructor leaves the hub.
#include "channel/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <tuple>

#include "channel/frame_socket.hpp"
#include "channel/hex.hpp"
#include "channel/json.hpp"
#include "common/failure_log.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ambla {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::size_t> liveSessions{0};

struct Refusal {
    bhttp::status status;
    std::string reason;  // goes into the "websocket : %v" log line
    bool versionHeader = false;
};

// Calls `visit` with each trimmed item of a comma-separated header value.
template <typename Visit>
void forEachToken(std::string_view header, Visit visit) {
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t comma = header.find(',', start);
        if (comma == std::string_view::npos) comma = header.size();
        visit(trimBlanks(header.substr(start, comma - start)));
        start = comma + 1;
    }
}

bool hasToken(std::string_view header, std::string_view token) {
    bool found = false;
    forEachToken(header, [&](std::string_view item) { found = found || equalFoldAscii(item, token); });
    return found;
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
        if (!equalFoldAscii(host, field(bhttp::field::host))) {
            return Refusal{bhttp::status::forbidden, "origine refusée : " + std::string(origin->value())};
        }
    }
    if (field(bhttp::field::sec_websocket_key).empty()) {
        return Refusal{bhttp::status::bad_request,
                       "le client n'utilise pas le protocole websocket : clé Sec-WebSocket-Key absente"};
    }
    return std::nullopt;
}

// The subprotocols a browser offered: whether it speaks "ambla", and the pairing code it sent.
struct Offered {
    bool ambla = false;
    std::optional<std::string> code;
};

Offered offeredProtocols(const bhttp::request<bhttp::string_body>& request) {
    Offered offered;
    forEachToken(request[bhttp::field::sec_websocket_protocol], [&](std::string_view item) {
        if (item == kWsProtocol) offered.ambla = true;
        std::string_view prefix = kWsPairingPrefix;
        if (item.size() > prefix.size() && item.substr(0, prefix.size()) == prefix) {
            offered.code = std::string(item.substr(prefix.size()));
        }
    });
    return offered;
}

asio::awaitable<void> refuse(tcp::socket socket, Refusal refusal) {
    bhttp::response<bhttp::string_body> answer{refusal.status, 11};
    answer.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    answer.set("X-Content-Type-Options", "nosniff");
    answer.set(bhttp::field::connection, "close");
    if (refusal.versionHeader) answer.set(bhttp::field::sec_websocket_version, "13");
    answer.body() = std::string(bhttp::obsolete_reason(refusal.status)) + "\n";
    answer.prepare_payload();
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(std::chrono::seconds(10));  // a peer that never reads does not keep it
    co_await bhttp::async_write(stream, answer, kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

// The link's write as an asynchronous operation: the completion comes back on the caller's
// executor (the sessions' strand), whichever thread of the link finished the write. It is
// handed over through the hub, so that the outcome and the answering frame that the link's
// worker publishes just before it reach the strand in one run, one wake of a pool thread.
template <typename Token>
auto asyncWrite(WsContext& context, std::vector<std::uint8_t> bytes, ble::LinkControl::WriteSender sender,
                Token&& token) {
    return asio::async_initiate<Token, void(Status)>(
        [&context, sender](auto handler, std::vector<std::uint8_t> bytes) {
            auto executor =
                asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto pending = std::make_shared<decltype(handler)>(std::move(handler));
            context.link.write(
                std::move(bytes),
                [pending, executor, &hub = context.hub](Status result) {
                    // Run at once when the hub's strand is the caller's, as it is for sessions.
                    auto resume = [pending, executor, result = std::move(result)]() mutable {
                        asio::dispatch(executor, [pending, result = std::move(result)]() mutable {
                            (*pending)(std::move(result));
                        });
                    };
                    if (!hub.handToSessions(resume)) asio::post(executor, std::move(resume));
                },
                sender);
        },
        token, std::move(bytes));
}

EncodedMessage encodedLog(std::string_view level, std::string_view text) {
    return makeMessage(encodeOutMsg(OutMsg{"log", std::nullopt, "", std::string(level), std::string(text)}));
}

class Session final : public ClientQueue, private WriteWatch, public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, SessionStrand strand, WsContext& context, WsPeer peer, std::shared_ptr<void> hold)
        : ws(std::move(socket), strand, context.settings.queueCapacity, static_cast<WriteWatch&>(*this)),
          readTimer(ws.get_executor()),
          writeTimer(ws.get_executor()),
          pingTimer(ws.get_executor()),
          context(context),
          settings(context.settings),
          client(std::move(peer)),
          hold(std::move(hold)) {
        ++liveSessions;
    }

    // The one place a session leaves the hub, whichever loop ended first.
    ~Session() override {
        if (joined) context.hub.leave(this);
        --liveSessions;
    }

    // From any thread: on the sessions' strand (the hub's fan-out, this session's own answers)
    // the message is sent or queued at once; from elsewhere (the link's answer to a connect) it
    // is handed to the strand.
    bool offer(EncodedMessage message) override {
        const auto strand = ws.get_executor();
        if (strand.running_in_this_thread()) return deliver(std::move(message));
        asio::post(strand, [weak = weak_from_this(), message = std::move(message)]() mutable {
            if (auto session = weak.lock()) session->deliver(std::move(message));
        });
        return true;
    }
    std::string peer() const override { return client.address; }

    asio::awaitable<void> run(bhttp::request<bhttp::string_body> request) {
        auto self = shared_from_this();
        ws.set_option(
            websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        ws.read_message_max(settings.readLimit);

        const Offered offered = offeredProtocols(request);
        if (offered.ambla) {
            ws.set_option(websocket::stream_base::decorator([](websocket::response_type& answer) {
                answer.set(bhttp::field::sec_websocket_protocol, kWsProtocol);
            }));
        }
        // The handshake's answer is bounded like any other write (the socket tells the watch).
        watchWrites();
        boost::system::error_code acceptError;
        {
            // The upgrade request serves the handshake only: its headers are let go before the
            // session settles down to read, rather than held for as long as the browser stays.
            const auto upgrade = std::move(request);
            std::tie(acceptError) = co_await ws.async_accept(upgrade, kTuple);
        }
        if (acceptError) {
            if (auto line = context.refusals.note(client.address, "websocket : " + acceptError.message()))
                logLine(*line);
            finish();
            co_return;
        }

        // A refused code closes the socket with a code the page understands; the session never
        // joins the hub.
        if (auto refusal = pairingRefusal(offered.code)) {
            beginClose();
            readTimer.expires_after(settings.refusalDeadline);
            enforce(readTimer);
            co_await ws.async_close(*refusal, kTuple);
            finish();
            co_return;
        }

        if (client.admit) {
            // Paired: it leaves the newcomers for a place among the connections that belong.
            auto place = client.admit();
            if (!place) {
                beginClose();
                co_await ws.async_close(refusedWith(1013, "le pont a trop de connexions ouvertes"), kTuple);
                finish();
                co_return;
            }
            hold = std::move(place);
        }
        context.hub.join(self);
        joined = true;
        ws.next_layer().openForFrames();
        startPings();

        // Greet with the state as it is now: the hub's fan-outs run on this same strand, so a
        // broadcast published since the registration follows the greeting.
        offer(makeMessage(encodeOutMsg(OutMsg{"hello", context.link.info(), "", "", ""})));
        // Then the walk in progress, as the bridge follows it.
        if (auto walk = context.hub.walkMessage()) offer(std::move(walk));
        co_await readLoop();
        finish();
    }

private:
    static websocket::close_reason refusedWith(unsigned short code, std::string_view text) {
        return websocket::close_reason(static_cast<websocket::close_code>(code), text);
    }

    std::optional<websocket::close_reason> pairingRefusal(const std::optional<std::string>& code) {
        if (client.onThisComputer) return std::nullopt;
        std::optional<std::string_view> offered;
        if (code) offered = *code;
        switch (context.pairing.check(client.address, offered)) {
            case PairingVerdict::allowed:
                return std::nullopt;
            case PairingVerdict::missing:
                return refusedWith(kCloseCodeRequired, "code d'appairage requis");
            case PairingVerdict::wrong:
                // The code itself is never written anywhere.
                logLine("websocket : code d'appairage erroné depuis " + client.address, LogSource::pairing);
                return refusedWith(kCloseCodeWrong, "code d'appairage erroné");
            case PairingVerdict::waiting:
                return refusedWith(kCloseCodeWaiting, "trop de codes erronés : attends une minute");
        }
        return std::nullopt;
    }

public:
    // Ends everything the session holds going: the socket (the reader and any write return),
    // its queue and Beast's writes waiting there, and the timers. Idempotent; on the strand.
    void finish() {
        if (ended) return;
        ended = true;
        readTimer.cancel();
        writeTimer.cancel();
        pingTimer.cancel();
        ws.next_layer().close();
    }

private:
    // The deadlines and the pings are timers with plain handlers rather than coroutines: an idle
    // session then holds one coroutine (its reader) and three small waits, not four coroutine
    // frames. Each handler holds the session alive while it waits and runs on the strand (the
    // timers' executor).

    // Ends the session once the timer's expiry has passed; a moved expiry re-arms it.
    void enforce(asio::steady_timer& timer) {
        timer.async_wait([self = shared_from_this(), &timer](boost::system::error_code) {
            if (self->ended) return;
            if (timer.expiry() <= Clock::now()) {
                self->finish();
                return;
            }
            self->enforce(timer);
        });
    }

    // A write that has not completed writeDeadline after it began ends the session. Moving a
    // timer on for every message would cost a cancellation and a wake-up of this watch per
    // write; instead the timer is armed when a write begins while the watch is idle, and at
    // each expiry either ends the session, moves on to the current write's own deadline, or
    // goes idle when nothing is being written. A frame the socket takes at once is no write in
    // this sense: it never waits.
    void writeBegan() override { beginWrite(); }
    void writesIdle() override {
        if (!closing) writing = false;
    }
    // A close handshake is bounded as a write from its start to its end, the peer's answer
    // included: a peer that never answers does not keep the session.
    void beginClose() {
        closing = true;
        beginWrite();
    }
    void beginWrite() {
        writing = true;
        writeStartedAt = Clock::now();
        if (!watchArmed) {
            watchArmed = true;
            writeTimer.expires_at(writeStartedAt + settings.writeDeadline);
        }
    }

    void watchWrites() {
        writeTimer.async_wait([self = shared_from_this()](boost::system::error_code) { self->onWriteTimer(); });
    }
    void onWriteTimer() {
        if (ended) return;
        const auto now = Clock::now();
        if (writeTimer.expiry() > now) return watchWrites();  // armed since the wait began
        if (!writing) {
            watchArmed = false;
            writeTimer.expires_at(Clock::time_point::max());
            return watchWrites();
        }
        const auto due = writeStartedAt + settings.writeDeadline;
        if (due <= now) {
            finish();
            return;
        }
        writeTimer.expires_at(due);
        watchWrites();
    }

    asio::awaitable<void> readLoop() {
        readTimer.expires_after(settings.readDeadline);
        enforce(readTimer);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) readTimer.expires_after(settings.readDeadline);
        });

        beast::flat_buffer buffer;
        while (!ended) {
            buffer.clear();
            auto [readError, size] = co_await ws.async_read(buffer, kTuple);
            if (readError) break;
            // Text or binary alike: the bytes are decoded as JSON.
            auto message = decodeInMsg(beast::buffers_to_string(buffer.data()));
            if (!message) continue;
            if (message->Type == "connect") {
                context.link.connect([weak = weak_from_this()](const ble::BleState& state) {
                    // offer() never waits and may be called from any thread.
                    if (auto session = weak.lock())
                        session->offer(makeMessage(encodeOutMsg(OutMsg{"state", state, "", "", ""})));
                });
            } else if (message->Type == "disconnect") {
                context.link.disconnect();
            } else if (message->Type == "write") {
                co_await carryOutWrite(message->Data);
            }
        }
    }

    // The next message is read only once the write has been carried out, which keeps each
    // browser's writes in order without holding a server thread on the link. A write's
    // failure concerns this browser alone: it goes to this browser's queue only.
    asio::awaitable<void> carryOutWrite(const std::string& text) {
        auto bytes = parseHex(text);
        if (!bytes) {
            offer(encodedLog("!", bytes.error().message));
            co_return;
        }
        // The session's own address names it as a sender while it lives.
        const auto sender = static_cast<ble::LinkControl::WriteSender>(reinterpret_cast<std::uintptr_t>(this));
        Status result = co_await asyncWrite(context, std::move(*bytes), sender, asio::use_awaitable);
        if (result.failed()) offer(encodedLog("!", result.error().message));
    }

    // A message for this browser, on the strand: sent at once when nothing is being written,
    // else queued behind the write in flight; a full queue drops it for this browser only.
    bool deliver(EncodedMessage message) {
        if (ended || !joined) return false;
        return ws.next_layer().sendFrame(std::move(message));
    }

    // Keeps the 25-s beat. The ping takes its turn on the socket behind the frames queued
    // before it; a ping that cannot be written ends the session.
    void startPings() {
        pingTimer.expires_after(settings.pingInterval);
        awaitPing();
    }
    void awaitPing() {
        pingTimer.async_wait([self = shared_from_this()](boost::system::error_code woken) {
            if (self->ended) return;
            if (woken) return self->awaitPing();  // woken early; the expiry still holds
            self->pingTimer.expires_at(self->pingTimer.expiry() + self->settings.pingInterval);
            self->ws.async_ping({}, [self](boost::system::error_code pingError) {
                if (self->ended) return;
                if (pingError) {
                    self->finish();
                    return;
                }
                self->awaitPing();
            });
        });
    }

    websocket::stream<FrameSocket> ws;  // its executor is the sessions' strand
    asio::steady_timer readTimer;
    asio::steady_timer writeTimer;
    asio::steady_timer pingTimer;
    WsContext& context;
    const WsSettings& settings;
    const WsPeer client;  // who is at the other end
    std::shared_ptr<void> hold;
    bool joined = false;   // set once, before any other coroutine of the session starts
    bool ended = false;  // on the strand only
    // The write deadline's watch, on the strand: whether a write is under way (or a close
    // handshake), since when, and whether the timer is armed.
    bool writing = false;
    bool closing = false;
    bool watchArmed = false;
    Clock::time_point writeStartedAt;
};

}  // namespace

void startWebSocketSession(tcp::socket socket, bhttp::request<bhttp::string_body> request, WsPeer peer,
                           WsContext& context, std::shared_ptr<void> hold) {
    tcp::socket& onStrand = socket;
    if (auto refusal = checkUpgrade(request)) {
        // The refusal is answered on the connection's own strand (the socket's executor).
        auto strand = socket.get_executor();
        if (auto line = context.refusals.note(peer.address, "websocket : " + refusal->reason)) logLine(*line);
        asio::co_spawn(strand, refuse(std::move(onStrand), std::move(*refusal)),
                       [hold = std::move(hold)](std::exception_ptr) {});
        return;
    }
    // Every session runs on the sessions' strand, whatever its socket's executor: the completion
    // of an awaited operation resumes the coroutine on the coroutine's executor, so the socket
    // stays on the pool's io_context where it was accepted.
    const SessionStrand strand = context.strand();
    auto session =
        std::make_shared<Session>(std::move(onStrand), strand, context, std::move(peer), std::move(hold));
    asio::co_spawn(
        strand, [session, request = std::move(request)]() mutable { return session->run(std::move(request)); },
        asio::bind_executor(strand, [session](std::exception_ptr failure) {
            // A fault in one session ends that session only, said once.
            if (!failure) return;
            session->finish();
            logFailure("websocket", failure);
        }));
}

std::size_t liveWebSocketSessions() {
    return liveSessions.load();
}

}  // namespace ambla

// WebSocket sessions at /ws: the upgrade with its same-origin and pairing checks, then one
// reader per browser and its socket's ordered writes, every session on one strand of the HTTP
// pool. Started by the HTTP server when a request reaches /ws.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ble/link.hpp"
#include "channel/hub.hpp"
#include "channel/pairing.hpp"
#include "common/refusal_tally.hpp"

namespace ambla {

struct WsSettings {
    std::size_t readLimit = 8192;
    std::size_t queueCapacity = 128;
    std::chrono::milliseconds readDeadline{90'000};  // pushed on by every pong
    std::chrono::milliseconds pingInterval{25'000};
    std::chrono::milliseconds writeDeadline{10'000};
    // A refused pairing's close handshake: a peer that never reads does not keep the connection.
    std::chrono::milliseconds refusalDeadline{2'000};
};

// What every session shares; owned by the server, outliving every session.
struct WsContext {
    Hub& hub;
    ble::LinkControl& link;
    PairingGate& pairing;
    WsSettings settings;
    RefusalTally refusals;  // refused upgrades, told once per address and period
    // The one strand of the server's pool that runs every session and the hub's fan-outs; set
    // by the server once its io_context is there, before it serves.
    std::optional<Hub::FanOutStrand> sessionsStrand;
    Hub::FanOutStrand strand() const { return *sessionsStrand; }
};

// Who is knocking: the TCP peer's address, and whether the browser runs on this computer
// (peer and Host both on loopback), which spares it the pairing code.
struct WsPeer {
    std::string address;
    bool onThisComputer = false;
    // When set, the session still waits among the newcomers: once paired it asks for its place
    // among the connections that belong (nothing: all taken, and the session is closed).
    std::function<std::shared_ptr<void>()> admit;
};

// The subprotocol a browser offers, besides "ambla-pairing.CODE": the pairing code travels in
// the upgrade's Sec-WebSocket-Protocol, never in a URL that could reach a log or a Referer.
inline constexpr const char* kWsProtocol = "ambla";
inline constexpr const char* kWsPairingPrefix = "ambla-pairing.";

// Close codes of a refused pairing, which the page tells apart.
inline constexpr unsigned short kCloseCodeRequired = 4001;
inline constexpr unsigned short kCloseCodeWrong = 4003;
inline constexpr unsigned short kCloseCodeWaiting = 4029;

// Takes over the connection; answers a refused upgrade itself and logs it. `hold` is kept
// until the session ends (the server's count of connections).
void startWebSocketSession(boost::asio::ip::tcp::socket socket,
                           boost::beast::http::request<boost::beast::http::string_body> request, WsPeer peer,
                           WsContext& context, std::shared_ptr<void> hold);

// Sessions started and not yet ended, whatever their state (tests read it).
std::size_t liveWebSocketSessions();

}  // namespace ambla

// One HTTP connection from its accept on: reads each request (header and body deadlines, the
// newcomers' pool until the request is complete), checks its Host, admits the connection among
// those that belong, dispatches to the handlers or hands an upgrade to a WebSocket session, and
// keeps the connection alive between requests. Started by the listener, on the connection's
// own strand.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ble/link.hpp"
#include "channel/pairing.hpp"
#include "channel/ws_session.hpp"
#include "http/connection_limits.hpp"
#include "http/connection_registry.hpp"
#include "http/newcomer_pool.hpp"
#include "http/server_settings.hpp"
#include "http/static_answers.hpp"

namespace ambla::http {

// What every HTTP session works with: owned by the server, which outlives its sessions.
struct SessionContext {
    const ServerSettings& settings;
    ble::LinkControl& link;
    PairingGate& pairing;
    WsContext& webSockets;
    std::shared_ptr<ConnectionLimits> limits;
    std::shared_ptr<NewcomerPool> newcomers;
    ConnectionRegistry& connections;
    const StaticAnswers& staticAnswers;
};

// Serves the connection until it closes or becomes a WebSocket session. A failure nobody
// foresaw ends this connection alone, said once in the log.
void startHttpSession(boost::asio::ip::tcp::socket socket, boost::asio::ip::address peer, SessionContext& context);

}  // namespace ambla::http

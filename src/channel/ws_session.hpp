// WebSocket sessions at /ws: the upgrade with its same-origin check, then one reader and one
// writer per browser. Started by the HTTP server when a request reaches /ws.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ble/link.hpp"
#include "channel/hub.hpp"

namespace ambla {

struct WsSettings {
    std::size_t readLimit = 8192;
    std::size_t queueCapacity = 128;
    std::chrono::milliseconds readDeadline{90'000};  // pushed on by every pong
    std::chrono::milliseconds pingInterval{25'000};
    std::chrono::milliseconds writeDeadline{10'000};
};

// Takes over the connection; answers a refused upgrade itself and logs it. The session
// registers with the hub and drives the link.
void startWebSocketSession(boost::asio::ip::tcp::socket socket,
                           boost::beast::http::request<boost::beast::http::string_body> request, Hub& hub,
                           ble::LinkControl& link, const WsSettings& settings);

}  // namespace ambla

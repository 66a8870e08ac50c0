// Writes an answer on an HTTP connection: the status line and headers laid out by Beast, then
// the body held in memory or streamed from a file in chunks; and the short plain-text refusals
// a session sends before it closes. Called by the HTTP session on its connection's strand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/message.hpp"

namespace ambla::http {

// True when the whole answer went out. No body for HEAD, 304, 204 and 1xx; Content-Length
// otherwise. Arguments are references to the caller's named objects: g++ 12 may destroy
// temporaries of a co_await expression twice.
boost::asio::awaitable<bool> writeAnswer(boost::beast::tcp_stream& stream, const Request& request,
                                         const Response& answer, bool keepAlive, unsigned version);

// The status line and headers writeAnswer sends for `answer`, through the blank line that ends
// them; nothing when Beast cannot lay them out.
std::optional<std::string> headerBytes(const Response& answer, bool keepAlive, unsigned version);

// A header from headerBytes and the body, as they are, in one gathered write; true when both
// went out. Both stay where they are until the write has ended.
boost::asio::awaitable<bool> writePrepared(boost::beast::tcp_stream& stream, std::string_view header,
                                           std::string_view body);

// The plain-text error answer, after which the connection closes.
boost::asio::awaitable<void> refuse(boost::beast::tcp_stream& stream, int status, std::string_view text,
                                    unsigned version);

// The answer when the bridge holds as many connections as it may (in all, or from that peer).
boost::asio::awaitable<void> refuseBusy(boost::beast::tcp_stream& stream, unsigned version);

}  // namespace ambla::http

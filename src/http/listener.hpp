// The server's listening socket: bound to the address the console was given, then accepting
// connections on the server's pool, each on its own strand, each handed to an HTTP session.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/expected.hpp"
#include "http/http_session.hpp"

namespace ambla::http {

// A listening socket on "host:port" (empty host: every local address; port 0: the system's
// choice), or the error as the console shows it.
Expected<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& io, std::string_view address);

// Accepts until the acceptor is closed. A failed accept (out of descriptors and the like) is
// said once and retried after a growing pause.
boost::asio::awaitable<void> acceptLoop(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                                        SessionContext& sessions);

}  // namespace ambla::http

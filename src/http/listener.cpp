#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace ambla::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

// The peer's address, IPv4 when it came mapped into IPv6.
asio::ip::address peerAddress(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

Expected<tcp::acceptor> openListener(asio::io_context& io, std::string_view address) {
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
    tcp::resolver resolver(io);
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
        tcp::acceptor acceptor(io);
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
        return acceptor;
    }
    return Error{prefix + lastError};
}

asio::awaitable<void> acceptLoop(asio::io_context& io, tcp::acceptor& acceptor, SessionContext& sessions) {
    constexpr std::chrono::milliseconds kFirstPause{50};
    constexpr std::chrono::milliseconds kLongestPause{1000};
    std::chrono::milliseconds pause = kFirstPause;
    bool troubled = false;
    for (;;) {
        // Each connection gets its own strand; a WebSocket session keeps it. The peer's address
        // comes with the accept itself, not from a call of its own.
        tcp::endpoint peerEndpoint;
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), peerEndpoint, kTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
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

        // The session reads and writes what the socket holds or takes at once before it waits
        // (http_session); Asio would make the socket non-blocking at its first wait anyway.
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
        startHttpSession(std::move(socket), peerAddress(peerEndpoint), sessions);
    }
}

}  // namespace ambla::http

/*
 * Finds the http addresses to offer on the network and decides whether a listen address is
 * confined to this computer. localURLs gathers the routed address and the interface list, then
 * hands both to buildLocalURLs, which filters and formats without asking the system anything.
 * Interface addresses pass through ipv4Form first, so the later tests and text work on four bytes.
 * isLoopbackListen stands apart and may wait on a name lookup.
 */
#include "app/addresses.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <set>

namespace ambla::app {

std::optional<IPv4> ipv4Form(const std::vector<std::uint8_t>& ip) {
    if (ip.size() == 4) return IPv4{ip[0], ip[1], ip[2], ip[3]};
    if (ip.size() == 16) {
        for (int i = 0; i < 10; ++i) {
            if (ip[i] != 0) return std::nullopt;
        }
        if (ip[10] != 0xFF || ip[11] != 0xFF) return std::nullopt;
        return IPv4{ip[12], ip[13], ip[14], ip[15]};
    }
    return std::nullopt;
}

bool isPrivate(const IPv4& ip) {
    // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match: 20 & 0xF0
    // is 16, while 32 & 0xF0 is 32.
    return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::string dottedText(const IPv4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

std::optional<IPv4> primaryIPv4() {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return std::nullopt;
    // Connecting a datagram socket sends nothing: the system only picks the route and the
    // local address (192.0.2.1 is a documentation address, port 9 the discard service).
    socket.connect({asio::ip::make_address_v4("192.0.2.1"), 9}, ec);
    std::optional<IPv4> result;
    if (!ec) {
        auto local = socket.local_endpoint(ec);
        if (!ec && local.address().is_v4())
            result = local.address().to_v4().to_bytes();
        else if (!ec && local.address().is_v6()) {
            auto bytes = local.address().to_v6().to_bytes();
            result = ipv4Form(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
    }
    // The result is already taken, so a failure to close, which overwrites ec, changes nothing.
    socket.close(ec);
    return result;
}

std::vector<std::string> buildLocalURLs(unsigned port, const std::optional<IPv4>& primary,
                                        const std::optional<std::vector<NetworkInterface>>& interfaces) {
    std::vector<std::string> urls;
    std::set<std::string> listed;
    auto add = [&](const std::string& text) {
        listed.insert(text);
        urls.push_back("http://" + text + ":" + std::to_string(port));
    };
    if (primary) add(dottedText(*primary));
    if (!interfaces) return urls;
    for (const auto& ni : *interfaces) {
        if (!ni.up || ni.loopback || !ni.addresses) continue;
        for (const auto& address : *ni.addresses) {
            if (!address.hasMask) continue;
            auto ip = ipv4Form(address.ip);
            if (!ip || !isPrivate(*ip)) continue;
            std::string text = dottedText(*ip);
            // The primary may turn up again among the interfaces; without this test it would be
            // offered twice.
            if (listed.count(text)) continue;
            add(text);
        }
    }
    return urls;
}

std::vector<std::string> localURLs(unsigned port) {
    return buildLocalURLs(port, primaryIPv4(), listInterfaces());
}

bool isLoopbackListen(std::string_view address) {
    namespace asio = boost::asio;
    std::string_view host;
    if (address.starts_with('[')) {
        // "[::1]:8080" has its closing bracket at 4, so three characters from 1 give "::1".
        host = address.substr(1, address.find(']') - 1);
    } else if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
    }
    if (host.empty()) return false;  // every local address
    if (boost::iequals(host, "localhost")) return true;
    // A name is looked up as the listener does, IPv4 first (on Debian the computer's own name
    // may resolve to 127.0.1.1); an address that does not resolve never listens at all.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(std::string(host), "0", asio::ip::tcp::resolver::passive, ec);
    if (ec || results.empty()) return false;
    std::optional<asio::ip::address> chosen;
    for (const auto& entry : results) {
        // The first result is kept until an IPv4 one replaces it; a later IPv4 result changes
        // nothing.
        if (!chosen || (entry.endpoint().address().is_v4() && !chosen->is_v4())) chosen = entry.endpoint().address();
    }
    if (chosen->is_v6() && chosen->to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, chosen->to_v6()).is_loopback();
    return chosen->is_loopback();
}

}  // namespace ambla::app

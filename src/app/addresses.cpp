#include "app/addresses.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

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
            if (listed.count(text)) continue;
            add(text);
        }
    }
    return urls;
}

std::vector<std::string> localURLs(unsigned port) {
    return buildLocalURLs(port, primaryIPv4(), listInterfaces());
}

}  // namespace ambla::app

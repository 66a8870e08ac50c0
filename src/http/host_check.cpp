/*
 * Decides from the text of a Host value alone, without any name lookup, whether a request may go
 * on. hostNameOf strips port and brackets, then allows accepts any IP literal or a name on the
 * list. Literals need no list because a rebound page arrives under a name, not an address. Listed
 * names are put in canonical form once, at construction, and the asked name at each check, so
 * plain equality is enough.
 */
#include "http/host_check.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"

namespace ambla::http {
namespace {

// Lower case without a final dot: "Box.Local." and "box.local" are the same name.
std::string canonicalName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return lowerCaseAscii(name);
}

// Empty text passes, so "box:" is accepted. The number is not held to the port range, as callers
// discard it.
bool isPort(std::string_view text) {
    if (text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// "[::1]:8080" gives "::1" and "box:80" gives "box". A bare "::1" gives an empty name: after its
// first colon comes ":1", which is no port.
std::string hostNameOf(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return {};
        return std::string(host.substr(1, close - 1));
    }
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        if (!isPort(host.substr(colon + 1))) return {};
        host = host.substr(0, colon);
    }
    return std::string(host);
}

bool isIpLiteral(std::string_view name) {
    boost::system::error_code ec;
    // The overload with an error code reports a name that is no address through it instead of
    // throwing.
    boost::asio::ip::make_address(std::string(name), ec);
    return !ec;
}

bool isLoopbackName(std::string_view name) {
    if (canonicalName(name) == "localhost") return true;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(name), ec);
    return !ec && address.is_loopback();
}

HostAllowList::HostAllowList(std::string_view hostName, const std::vector<std::string>& extraNames) {
    names.push_back("localhost");
    // An empty computer name would otherwise put "" and ".local" on the list; "Box" adds "box" and
    // "box.local".
    if (!hostName.empty()) {
        names.push_back(canonicalName(hostName));
        names.push_back(canonicalName(hostName) + ".local");
    }
    for (const auto& name : extraNames) names.push_back(canonicalName(name));
}

bool HostAllowList::allows(std::string_view host) const {
    std::string name = hostNameOf(host);
    // Also guards the front() below: a name that is not empty implies a host that is not empty.
    if (name.empty()) return false;
    // A bracketed IPv6 literal, or a dotted IPv4 one; a bare IPv6 without brackets is no Host.
    if (isIpLiteral(name)) return host.front() == '[' || name.find(':') == std::string::npos;
    std::string canonical = canonicalName(name);
    for (const auto& known : names) {
        if (known == canonical) return true;
    }
    return false;
}

std::string hostRefusalText(std::string_view host) {
    std::string name = hostNameOf(host);
    // Cut to 200 bytes so that a huge header is not echoed whole.
    std::string shown(host.substr(0, 200));
    std::string out = "Nom d'hôte refusé : « " + shown + " ». Ce pont ne répond qu'à ses propres adresses et noms.";
    // The advice is left out for a malformed value, which has no name to pass on.
    if (!name.empty() && !isIpLiteral(name)) {
        out += " Pour l'autoriser, relance le pont avec -host " + name.substr(0, 200) + ".";
    }
    return out;
}

std::vector<std::string> splitHostNames(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes the end, where a trailing comma leaves one last empty piece to drop: "a,
    // ,b," gives "a" and "b".
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view piece = trimSpace(list.substr(start, comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

}  // namespace ambla::http

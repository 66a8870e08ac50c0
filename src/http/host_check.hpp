// Which names a request may call the bridge by (the Host header): its own addresses and names
// only, which is what stops a rebinding web site. Built once by the entry, asked by the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ambla::http {

class HostAllowList {
public:
    // hostName: the computer's own name; extraNames: the names given with -host.
    HostAllowList(std::string_view hostName, const std::vector<std::string>& extraNames);

    // A Host value ("name", "name:port", "1.2.3.4:80", "[::1]:8080"); an absent Host is allowed
    // by the caller, not here. IP literals, localhost and the known names, any port.
    bool allows(std::string_view host) const;

private:
    std::vector<std::string> names;  // lower case, without a final dot
};

// The name part of a Host value, without port or brackets; empty when it is malformed.
std::string hostNameOf(std::string_view host);
bool isIpLiteral(std::string_view name);
// localhost, 127.0.0.0/8 or ::1: a name only the computer itself reaches.
bool isLoopbackName(std::string_view name);

// The 403 text for a refused Host: which one, and how to allow it.
std::string hostRefusalText(std::string_view host);

// The names of a comma-separated -host value, trimmed, empty pieces dropped.
std::vector<std::string> splitHostNames(std::string_view list);

}  // namespace ambla::http

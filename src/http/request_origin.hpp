// What a request says about where it comes from and which host it names, read before it is
// answered: whether a proxy carried it (then it is not this computer's, whatever the TCP peer),
// and whether its Host and target are well formed for HTTP/1.1. Asked by the server.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/host_check.hpp"

namespace ambla::http {

// Forwarded, X-Forwarded-For or X-Real-IP: a proxy passed the request on, and the TCP peer is
// the proxy, not the browser. `headerNamed(name)` says whether the request has that header.
template <typename HasHeader>
bool cameThroughProxy(HasHeader headerNamed) {
    return headerNamed("Forwarded") || headerNamed("X-Forwarded-For") || headerNamed("X-Real-IP");
}

// Why the request must be answered 400 before anything else (RFC 9112 §3.2), or nothing: an
// HTTP/1.1 request without Host, any request with more than one, or an absolute-form target
// that names a host the bridge does not answer to.
std::optional<std::string_view> hostProblem(unsigned version, std::size_t hostFields, std::string_view target,
                                            const HostAllowList& hosts);

}  // namespace ambla::http

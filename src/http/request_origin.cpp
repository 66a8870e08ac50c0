/*
 * Runs the checks in order, from the number of Host fields to the host named inside an
 * absolute-form target, and returns the answer's text at the first that fails.
 */
#include "http/request_origin.hpp"

namespace ambla::http {

std::optional<std::string_view> hostProblem(unsigned version, std::size_t hostFields, std::string_view target,
                                            const HostAllowList& hosts) {
    if (hostFields > 1) return "400 Bad Request : plusieurs en-têtes Host";
    // Version 11 is HTTP/1.1; an HTTP/1.0 request (10) may come without Host.
    if (hostFields == 0 && version >= 11) return "400 Bad Request : en-tête Host absent";
    // Absolute form ("http://name:port/path"): the target's authority is the host asked for.
    if (!target.empty() && target.front() != '/' && target != "*") {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return std::nullopt;  // left to the target's own check
        std::string_view authority = target.substr(scheme + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        if (authority.empty() || !hosts.allows(authority)) return "400 Bad Request : la cible nomme un autre hôte";
    }
    return std::nullopt;
}

}  // namespace ambla::http

/*
 * Answers the walk requests by passing each through refusals in turn, where an empty optional
 * means "go on" and a filled one is the finished answer. A missing keeper comes first, then
 * pairing, then the method, and the origin only for requests that change something. What passes
 * reaches the keeper, whose own failures come back as 503, while faults in the request get 4xx
 * codes. Nothing is kept here between calls: the walks live in the keeper, and wrong codes are
 * judged by the pairing gate.
 */
#include "http/walks_api.hpp"

#include <boost/json.hpp>
#include <charconv>

#include "common/log.hpp"
#include "common/text.hpp"

namespace ambla::http {

namespace {

constexpr std::string_view kCollection = "/api/walks";

Response jsonAnswer(int status, const boost::json::value& value) {
    Response r;
    r.status = status;
    r.set("Content-Type", "application/json; charset=utf-8");
    // The list changes as walks are added or removed, so a stored copy would show an outdated
    // history.
    r.set("Cache-Control", "no-store");
    r.body = boost::json::serialize(value);
    return r;
}

// "since=MS" among the query's parameters; an error when present and not a whole number.
Expected<std::optional<std::int64_t>> sinceOf(std::string_view query) {
    // Parameters are cut off one by one: with "a=1&since=1700", the first pass drops "a=1" and the
    // second reads "1700". The first "since=" decides and later ones are not looked at.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (!pair.starts_with("since=")) continue;
        const std::string_view text = pair.substr(6);
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first foreign character without an error: "12x" gives 12 with
        // `end` on the "x", so the end must be compared too. Overflow and empty text are refused;
        // a negative number passes.
        if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
            return Error{"« since » doit être une date en millisecondes (nombre entier)"};
        }
        return std::optional<std::int64_t>(value);
    }
    return std::optional<std::int64_t>();
}

std::optional<Response> pairingRefusal(PairingGate& pairing, const Request& request, const ApiCaller& caller) {
    if (caller.onThisComputer) return std::nullopt;
    std::optional<std::string_view> offered = request.header("Ambla-Pairing");
    // Declared outside the block because `offered` becomes a view into it and is still read by the
    // check below.
    std::optional<std::string> normalized;
    if (offered) {
        normalized = normalizePairingCode(*offered);
        // Anything that cannot be a code counts as a wrong one.
        offered = normalized ? std::string_view(*normalized) : std::string_view("-");
    }
    switch (pairing.check(caller.address, offered)) {
        case PairingVerdict::allowed: return std::nullopt;
        case PairingVerdict::missing: return jsonError(401, "code d'appairage requis (en-tête Ambla-Pairing)");
        case PairingVerdict::wrong:
            // The log gets the address, not the code that was offered.
            logLine("api : code d'appairage erroné depuis " + caller.address);
            return jsonError(403, "code d'appairage erroné");
        case PairingVerdict::waiting: return jsonError(429, "trop de codes erronés : attends une minute");
    }
    return std::nullopt;
}

// A page from another site must not change the history through the person's browser.
std::optional<Response> originRefusal(const Request& request) {
    const auto origin = request.header("Origin");
    // Requests without an Origin, as command-line tools send them, pass.
    if (!origin) return std::nullopt;
    const auto host = request.header("Host");
    std::string_view originHost = *origin;
    const auto scheme = originHost.find("://");
    if (scheme != std::string_view::npos) originHost = originHost.substr(scheme + 3);
    originHost = originHost.substr(0, originHost.find_first_of("/?#"));
    if (host && equalFoldAscii(originHost, *host)) return std::nullopt;
    return jsonError(403, "origine refusée : " + std::string(*origin));
}

Response listWalks(walks::WalkKeeper& keeper, const Request& request) {
    auto since = sinceOf(request.query);
    if (!since) return jsonError(400, since.error().message);
    auto records = keeper.walks(*since);
    if (!records) return jsonError(503, "séances illisibles : " + records.error().message);
    boost::json::array list;
    for (const auto& record : *records) list.push_back(walks::toJson(record));
    return jsonAnswer(200, list);
}

Response addWalks(walks::WalkKeeper& keeper, const Request& request, std::string_view body) {
    const auto type = request.header("Content-Type");
    // Parameters after ";" are ignored, so "application/json; charset=utf-8" is accepted. An HTML
    // form cannot send this type.
    if (!type || !equalFoldAscii(type->substr(0, type->find(';')), "application/json")) {
        return jsonError(415, "corps JSON attendu (Content-Type: application/json)");
    }
    auto records = walks::readRecords(body);
    // Unreadable records end here, before the keeper is touched.
    if (!records) return jsonError(400, records.error().message);
    auto added = keeper.addWalks(*records);
    if (!added) return jsonError(503, "séances non enregistrées : " + added.error().message);
    boost::json::object answer;
    answer["stored"] = added->stored;
    answer["known"] = added->known;
    return jsonAnswer(200, answer);
}

Response removeWalk(walks::WalkKeeper& keeper, std::string_view id) {
    auto removed = keeper.removeWalk(std::string(id));
    if (!removed) return jsonError(503, "séance non supprimée : " + removed.error().message);
    // Two layers: the outer result tells whether the keeper could do the work, the inner one
    // whether that walk existed.
    if (!*removed) return jsonError(404, "séance inconnue : " + std::string(id));
    Response r;
    r.status = 204;
    r.set("Cache-Control", "no-store");
    return r;
}

}  // namespace

bool isWalksPath(std::string_view path) {
    // The closing slash keeps out names such as "/api/walksheet". serveWalks relies on this test
    // for its path arithmetic.
    return path == kCollection || path.starts_with("/api/walks/");
}

Response jsonError(int status, std::string_view reason) {
    boost::json::object o;
    // Serializing escapes the reason, so an echoed origin or id cannot break the JSON.
    o["error"] = reason;
    return jsonAnswer(status, o);
}

Response serveWalks(walks::WalkKeeper* keeper, PairingGate& pairing, const Request& request, const ApiCaller& caller,
                    std::string_view body) {
    if (!keeper) return jsonError(404, "pas de séances sur ce pont");
    if (auto refused = pairingRefusal(pairing, request, caller)) return *refused;
    if (request.path == kCollection) {
        if (request.method == "GET" || request.method == "HEAD") return listWalks(*keeper, request);
        if (request.method == "POST") {
            if (auto refused = originRefusal(request)) return *refused;
            return addWalks(*keeper, request, body);
        }
        auto r = jsonError(405, "méthode non prise en charge : GET ou POST");
        r.set("Allow", "GET, HEAD, POST");
        return r;
    }
    // Needs a path that passed isWalksPath: "/api/walks/" leaves an empty id, but a path shorter
    // than that prefix would make substr throw.
    const std::string_view id = std::string_view(request.path).substr(kCollection.size() + 1);
    if (request.method != "DELETE") {
        auto r = jsonError(405, "méthode non prise en charge : DELETE");
        r.set("Allow", "DELETE");
        return r;
    }
    if (auto refused = originRefusal(request)) return *refused;
    // An id is a single path segment, so "a/b" gets 404 without asking the keeper.
    if (id.empty() || id.find('/') != std::string_view::npos) return jsonError(404, "séance inconnue");
    return removeWalk(*keeper, id);
}

}  // namespace ambla::http

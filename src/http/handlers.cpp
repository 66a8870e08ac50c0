/*
 * Turns a parsed request into a response: a redirect to the clean form of its path, a page file
 * from the tree, the state of the link as JSON, or the running executable as a download. The
 * redirect is meant to be tried before the routing, since routeFor compares exact strings and
 * would send an unclean "/api//info" to the page files. File answers set their own headers first,
 * then leave ranges, conditions and content type to serveContent or serveFile.
 */
#include "http/handlers.hpp"

#include <boost/json/serialize.hpp>
#include <vector>

#include "ble/transports.hpp"
#include "channel/json.hpp"
#include "common/text.hpp"
#include "http/content.hpp"

namespace ambla::http {
namespace {

// Lexical clean of a rooted path: "." elements go, ".." removes the element before it
// (never above the root), repeated slashes become one. The result has no trailing slash.
std::string cleanRooted(std::string_view path) {
    // A stack of elements: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c, and gives
    // "/a/c".
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(i, slash - i);
        if (part == "..") {
            // With nothing left to remove, ".." is dropped, so "/../x" becomes "/x".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = slash + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// Works byte by byte on a decoded path: a space becomes %20 and a literal percent sign %25. "?"
// and "#" are escaped too, so a path cannot run into the query or a fragment.
std::string escapePath(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hexDigit(c >> 4, true);
            out += hexDigit(c, true);
        }
    }
    return out;
}

// Both kinds of quote are replaced as well, because the result also lands inside a quoted
// attribute.
std::string escapeHtml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    // Appended in two steps: "/" + std::string(path) trips g++ 12's false -Wrestrict.
    std::string rooted;
    if (path.front() != '/') rooted = "/";
    rooted += path;
    std::string clean = cleanRooted(rooted);
    // cleanRooted drops the trailing slash, so it is put back here: "/a//b/" gives "/a/b/". The
    // root is left out, as it would become "//".
    if (rooted.back() == '/' && clean != "/") clean += '/';
    return clean;
}

Route routeFor(std::string_view path) {
    if (path == "/api/info") return Route::info;
    if (path == "/ws") return Route::websocket;
    if (path == "/ambla.exe") return Route::self;
    return Route::files;
}

std::optional<Response> redirectToCleanPath(const Request& request) {
    // The target of CONNECT is a host and port, not a path to clean.
    if (request.method == "CONNECT") return std::nullopt;
    std::string clean = cleanPath(request.path);
    // Cleaning a clean path changes nothing, so the redirected request passes here and cannot
    // loop.
    if (clean == request.path) return std::nullopt;
    // The clean path starts with a single slash; with two, a browser would read the first element
    // as a host name. "/a/../b" with query "x=1" gives "/b?x=1", the query going out as it came.
    std::string location = escapePath(clean);
    if (!request.query.empty()) location += "?" + request.query;
    Response r;
    r.status = 301;
    r.set("Location", location);
    if (request.method == "GET" || request.method == "HEAD") {
        r.set("Content-Type", "text/html; charset=utf-8");
        r.body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
    }
    return r;
}

Response serveStatic(const FileTree& tree, const Request& request) {
    // Unlike cleanPath this keeps no trailing slash, and tree names have no leading one: "/" ends
    // up empty and stands for the index page.
    std::string name = cleanRooted(request.path);
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty() || name == ".") name = "index.html";

    const TreeFile* file = tree.find(name);
    if (!file) return notFound();

    Response answer;
    std::string_view ext = extensionOf(name);
    // Scripts, styles and the page are revalidated on every load; they change with the bridge.
    if (name == "index.html" || ext == ".js" || ext == ".css") answer.set("Cache-Control", "no-cache");
    if (file->gzip.empty())
        return serveContent(request, std::move(answer), name, file->bytes, std::nullopt, file->etag);
    // The compressed form, built with the executable, to browsers that take it; byte ranges
    // always count in the plain bytes, so a range request gets those.
    answer.set("Vary", "Accept-Encoding");
    if (request.header("Range") || !acceptsGzip(request.header("Accept-Encoding"))) {
        return serveContent(request, std::move(answer), name, file->bytes, std::nullopt, file->etag);
    }
    answer.set("Content-Encoding", "gzip");
    // The type still follows from the plain name. The tag is that of the compressed bytes, so a
    // tag received with one form is not taken for the other.
    return serveContent(request, std::move(answer), name, file->gzip, std::nullopt, file->gzipEtag);
}

Response serveInfo(ble::LinkControl& link, const Request&, const boost::json::value& walk) {
    ble::BleState state = link.info();
    Response r;
    r.set("Content-Type", "application/json; charset=utf-8");
    r.set("Cache-Control", "no-store");
    // A null walk serializes to the JSON text null.
    r.body = encodeInfoDocument(state, ble::transportTable(), AMBLA_VERSION, AMBLA_PLATFORM, boost::json::serialize(walk));
    return r;
}

Response serveSelf(const SelfDownload& self, const Request& request) {
    // An unset function is tested first, since calling it would throw; it then counts as a path
    // not found.
    auto path = self.executablePath ? self.executablePath() : std::nullopt;
    if (!path) return plainError(500, "binaire introuvable");
    Response answer;
    answer.set("Content-Type", "application/octet-stream");
    // The name goes between the quotes unescaped, so it must not contain one itself.
    answer.set("Content-Disposition", "attachment; filename=\"" + self.downloadName + "\"");
    answer.set("Cache-Control", "no-cache");
    return serveFile(request, std::move(answer), *path);
}

}  // namespace ambla::http

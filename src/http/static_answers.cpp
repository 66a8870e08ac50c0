#include "http/static_answers.hpp"

#include "http/answer_writer.hpp"
#include "http/content.hpp"
#include "http/handlers.hpp"
#include "http/walks_api.hpp"

namespace ambla::http {
namespace {

// A path the general way answers from the file tree as it stands: any other route, a path it
// would redirect to its clean form, and the test counters keep their own answers.
bool servedFromTree(std::string_view path) {
    return routeFor(path) == Route::files && !isWalksPath(path) && path != "/api/test/counters" &&
           cleanPath(path) == path;
}

Request getRequest(std::string_view path, bool gzip, std::string_view ifNoneMatch = {}) {
    Request request;
    request.method = "GET";
    request.path = path;
    if (gzip) request.headers.emplace_back("Accept-Encoding", "gzip");
    if (!ifNoneMatch.empty()) request.headers.emplace_back("If-None-Match", ifNoneMatch);
    return request;
}

}  // namespace

std::optional<StaticAnswers::Form> StaticAnswers::prepare(const FileTree& tree, std::string_view path, bool gzip) {
    const Response whole = serveStatic(tree, getRequest(path, gzip));
    auto etag = whole.header("ETag");
    // Only an answer whose body is the tree's own bytes can be kept beyond this call.
    if (whole.status != 200 || whole.file || !whole.body.empty() || !etag) return std::nullopt;
    const Response notModified = serveStatic(tree, getRequest(path, gzip, *etag));
    if (notModified.status != 304) return std::nullopt;
    Form form{std::string(*etag), whole.borrowedBody, {}, {}};
    for (bool keepAlive : {false, true}) {
        auto wholeHeader = headerBytes(whole, keepAlive, 11);
        auto notModifiedHeader = headerBytes(notModified, keepAlive, 11);
        if (!wholeHeader || !notModifiedHeader) return std::nullopt;
        form.whole[keepAlive] = std::move(*wholeHeader);
        form.notModified[keepAlive] = std::move(*notModifiedHeader);
    }
    return form;
}

StaticAnswers::StaticAnswers(const FileTree& tree) {
    for (std::string_view name : tree.names()) {
        // Appended in two steps: "/" + std::string(name) trips g++ 12's false -Wrestrict.
        std::string path = "/";
        path += name;
        for (std::string_view each : {std::string_view(path), name == "index.html" ? "/" : std::string_view()}) {
            if (each.empty() || !servedFromTree(each)) continue;
            auto plain = prepare(tree, each, false);
            if (!plain) continue;
            File file{std::move(*plain), std::nullopt};
            if (!tree.find(name)->gzip.empty()) {
                file.gzip = prepare(tree, each, true);
                if (!file.gzip) continue;  // both forms or neither: the choice stays the handlers'
            }
            byPath.emplace(std::string(each), std::move(file));
        }
    }
}

std::optional<PreparedAnswer> StaticAnswers::find(const StaticQuery& query) const {
    const bool head = query.method == "HEAD";
    if ((!head && query.method != "GET") || query.version != 11 || query.rangeAsked) return std::nullopt;
    if (query.target.empty() || query.target.front() != '/') return std::nullopt;
    std::string_view path = query.target.substr(0, query.target.find('?'));
    if (path.find('%') != std::string_view::npos) return std::nullopt;  // decoded by the general way
    auto file = byPath.find(path);
    if (file == byPath.end()) return std::nullopt;

    const Form& form = file->second.gzip && acceptsGzip(query.acceptEncoding) ? *file->second.gzip : file->second.plain;
    if (query.ifNoneMatch && noneMatchHits(*query.ifNoneMatch, form.etag))
        return PreparedAnswer{form.notModified[query.keepAlive], {}};
    return PreparedAnswer{form.whole[query.keepAlive], head ? std::string_view() : form.body};
}

}  // namespace ambla::http

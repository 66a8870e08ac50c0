// A request path as the router and the static handler see it: the clean form is stable, never
// climbs above the root, and the static handler answers only files of the page tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/embedded_files.hpp"
#include "http/handlers.hpp"

using namespace ambla::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FileTree tree(embeddedWebFiles());
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('?');
    // As the server hands them over: the path decoded (any byte) and rooted, the query raw from
    // a request target the HTTP parser accepted (visible characters only).
    Request request;
    request.method = "GET";
    request.path = "/" + std::string(input.substr(0, split));
    if (split != std::string_view::npos) request.query = std::string(input.substr(split + 1));
    for (unsigned char c : request.query) {
        if (c < 0x21 || c >= 0x7f) return 0;
    }

    std::string clean = cleanPath(request.path);
    if (clean.empty() || clean.front() != '/') std::abort();
    if (cleanPath(clean) != clean) std::abort();  // cleaning twice changes nothing
    if (clean.find("//") != std::string::npos || clean.find("/../") != std::string::npos || clean.ends_with("/..") ||
        clean.find("/./") != std::string::npos) {
        std::abort();
    }

    auto redirect = redirectToCleanPath(request);
    if (redirect) {
        auto location = redirect->header("Location");
        if (redirect->status != 301 || !location || location->empty() || location->front() != '/') std::abort();
        // The location is the clean path, escaped: no raw control bytes or header breaks.
        for (unsigned char c : *location) {
            if (c < 0x21 || c == 0x7f) std::abort();
        }
    } else if (clean != request.path) {
        std::abort();
    }

    Response answer = serveStatic(tree, request);
    if (answer.status == 200) {
        std::string name = clean == "/" ? "index.html" : clean.substr(1);
        if (name.ends_with('/')) name.pop_back();
        auto bytes = tree.read(name);
        if (!bytes || answer.bodyView() != *bytes) std::abort();
    } else if (answer.status != 404) {
        std::abort();
    }
    (void)routeFor(request.path);
    return 0;
}

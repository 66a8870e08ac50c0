/*
 * Header lookup and editing over a plain list of name and value pairs, matched without regard to
 * ASCII case, with the plain-text error answers built on top.
 */
#include "http/message.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace ambla::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The view points into this request's own string, so it must not outlive the request or a
        // change to its headers.
        if (equalFoldAscii(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// Overwrites the first match where it stands, keeping its stored spelling, and appends when there
// is none; later duplicates stay, while remove drops them all.
void Response::set(std::string_view name, std::string_view value) {
    for (auto& [key, existing] : headers) {
        if (equalFoldAscii(key, name)) {
            existing = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

void Response::remove(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return equalFoldAscii(h.first, name); });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldAscii(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

Response plainError(int status, std::string_view text) {
    Response r;
    r.status = status;
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    return r;
}

Response notFound() {
    return plainError(404, "404 page not found");
}

}  // namespace ambla::http

// The path and query of a request's target, as the router and handlers see them. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ambla::http {

// Path (percent-decoded) and query (as sent, without "?") of a request target in origin form
// ("/a?b") or absolute form ("http://h/a?b"); nothing when the target is neither or a percent
// escape is malformed.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target);

}  // namespace ambla::http

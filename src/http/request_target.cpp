/*
 * Reduces an absolute-form target to its path and query, cuts it at the first '?', then
 * percent-decodes the path alone.
 */
#include "http/request_target.hpp"

#include "common/text.hpp"

namespace ambla::http {
namespace {

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto digit = hexDigitValue;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there before they are read: "%4" at the end is refused, while "%41"
        // gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size() + 0 || digit(text[i + 1]) < 0 || digit(text[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
    if (target.empty()) return std::nullopt;
    if (target.front() != '/') {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return std::nullopt;
        auto slash = target.find_first_of("/?", scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        if (target.front() == '?') return std::pair<std::string, std::string>{"/", std::string(target.substr(1))};
    }
    auto question = target.find('?');
    // Cutting comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
    // gives "/a?b" and "c".
    auto path = percentDecode(target.substr(0, question));
    if (!path) return std::nullopt;
    std::string query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
    return std::pair<std::string, std::string>{std::move(*path), std::move(query)};
}

}  // namespace ambla::http

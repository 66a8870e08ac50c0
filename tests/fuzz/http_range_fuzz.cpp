// Range and validator headers on an embedded page file: whatever the header says, the answer
// is 200 with the whole file, 206 with exactly the part its Content-Range names, or 416.
// Input: the Range header, then optionally a line feed and an If-Range value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/content.hpp"

using namespace ambla::http;

namespace {

// Feeds one GET request with fuzzed headers to serveContent for bodies of 1000, 1 and 0 bytes, and
// aborts as soon as status, Content-Range and body disagree. The two helpers eat the Content-Range
// value from the left through the same string_view, so their calls must follow the order of its
// grammar: number, dash, number, slash, number. Either one aborts on text that does not fit.
std::uint64_t readNumber(std::string_view& s) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (i == 0) std::abort();
    s.remove_prefix(i);
    return v;
}

void expect(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) std::abort();
    s.remove_prefix(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the letters are built once per process and not for every input.
    static const std::string content = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
        return s;
    }();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    Request request;
    request.method = "GET";
    request.path = "/app.js";
    // Without a line feed, newline is npos and substr takes the whole input, so a Range header is
    // present even when empty.
    request.headers.emplace_back("Range", std::string(input.substr(0, newline)));
    if (newline != std::string_view::npos)
        request.headers.emplace_back("If-Range", std::string(input.substr(newline + 1)));

    for (std::string_view bytes :
         {std::string_view(content), std::string_view(content).substr(0, 1), std::string_view()}) {
        Response answer = serveContent(request, Response{}, "app.js", bytes, std::nullopt);
        auto contentRange = answer.header("Content-Range");
        switch (answer.status) {
            case 200:
                if (answer.bodyView() != bytes || contentRange) std::abort();
                break;
            case 206: {
                if (!contentRange || !contentRange->starts_with("bytes ")) std::abort();
                std::string_view s = contentRange->substr(6);
                std::uint64_t first = readNumber(s);
                expect(s, '-');
                std::uint64_t last = readNumber(s);
                expect(s, '/');
                std::uint64_t total = readNumber(s);
                // Positions are inclusive: the last byte of 1000 is 999. This also refuses any 206
                // for the empty body, and it keeps first in range for the substr below, which
                // would throw past the end.
                if (!s.empty() || total != bytes.size() || first > last || last >= total) std::abort();
                if (answer.bodyView() != bytes.substr(first, last - first + 1)) std::abort();
                break;
            }
            case 416:
                if (contentRange && *contentRange != "bytes */" + std::to_string(bytes.size())) std::abort();
                break;
            default:
                std::abort();
        }
    }
    return 0;
}

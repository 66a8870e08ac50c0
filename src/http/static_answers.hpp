// The page files' answers laid out once, at start: status line, headers and body, for each form
// a browser may be sent (plain or compressed; whole or "not modified"; the connection kept or
// closed). A plain GET or HEAD of a page file then costs no decoding, routing or laying out: its
// answer goes out as it is. Every other request (a range, another method, HTTP/1.0, a path to
// decode or clean, a name that is not a file) is not answered here and takes the general way,
// through the handlers these answers are made with, so both ways put the same bytes on the wire.
// Built by the server from its file tree; read by every HTTP session, never changed.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/embedded_files.hpp"

namespace ambla::http {

// What of a request decides which prepared answer fits, read from it without copying.
struct StaticQuery {
    std::string_view method;
    std::string_view target;  // as sent
    unsigned version = 11;
    bool keepAlive = true;
    // The first field of each name, as the handlers read them.
    std::optional<std::string_view> acceptEncoding;
    std::optional<std::string_view> ifNoneMatch;
    bool rangeAsked = false;  // a Range or an If-Range field
};

// An answer ready to write; both views point into the StaticAnswers and the file tree.
struct PreparedAnswer {
    std::string_view header;  // status line and headers, through the blank line
    std::string_view body;    // empty for HEAD and "not modified"
};

class StaticAnswers {
public:
    // `tree` outlives the answers (their bodies are its bytes).
    explicit StaticAnswers(const FileTree& tree);

    // The answer the general way would give, when it is one laid out here.
    std::optional<PreparedAnswer> find(const StaticQuery& query) const;

    std::size_t paths() const { return byPath.size(); }

private:
    // One form of a file: its tag, its bytes, and its header for each case, indexed by whether
    // the connection stays open.
    struct Form {
        std::string etag;
        std::string_view body;
        std::array<std::string, 2> whole;
        std::array<std::string, 2> notModified;
    };
    struct File {
        Form plain;
        std::optional<Form> gzip;
    };

    // One form as the handlers answer it, laid out for both kinds of connection; nothing when
    // the handlers do not answer it with the file's bytes (then the general way keeps it).
    static std::optional<Form> prepare(const FileTree& tree, std::string_view path, bool gzip);

    std::map<std::string, File, std::less<>> byPath;
};

}  // namespace ambla::http

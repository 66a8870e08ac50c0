// Serving a named byte sequence or a file: content type, byte ranges and conditional
// requests. Used by the static handler (embedded files) and the self download.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace ambla::http {

using FileTime = std::chrono::system_clock::time_point;

// Headers the caller set beforehand are in `answer`; the result carries them on.
// Without a modification time, no Last-Modified is sent and date conditions are ignored; with an
// entity tag (quoted, strong), it is sent and If-None-Match and If-Range are compared with it.
Response serveContent(const Request& request, Response answer, std::string_view name, std::string_view bytes,
                      std::optional<FileTime> modified, std::string_view etag = {});

// The same for a file on disk, streamed by the server; 404, 403 or 500 when it cannot be opened.
Response serveFile(const Request& request, Response answer, const std::filesystem::path& path);

// Whether an If-None-Match header names this entity tag: "*" or a list of tags, compared
// weakly (a W/ prefix does not matter).
bool noneMatchHits(std::string_view header, std::string_view etag);

// Whether an Accept-Encoding header admits gzip (by name or by "*", with a quality above 0).
bool acceptsGzip(std::optional<std::string_view> acceptEncoding);

// The part of a file name from the last dot of its last path element on, letter case kept.
std::string_view extensionOf(std::string_view name);

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms), to the second. Whole seconds reach
// year 9999 and beyond, where a nanosecond clock would overflow after 2262.
using HttpDate = std::chrono::sys_seconds;
std::optional<HttpDate> parseHttpDate(std::string_view text);
std::string formatHttpDate(FileTime time);

}  // namespace ambla::http

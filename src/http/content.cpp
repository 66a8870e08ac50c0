/*
 * Decides what goes out for content held in memory or in a file: the whole, one byte range, a 304
 * or an error answer. serveContent and serveFile start from the caller's answer and its headers,
 * add a content type if none is set, check the request's conditions and then apply its Range
 * header. The checks return an answer when they settle the matter, and otherwise pass on
 * rangesAllowed, which If-Range can turn off. Neither function copies the content: one leaves a
 * view into the caller's bytes, the other a path, an offset and a length. Times are compared in
 * whole seconds, as HTTP dates carry no fraction.
 */
#include "http/content.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace ambla::http {
namespace {

// A part of the content, counted from byte 0; as filled here, start + length stays within the
// size.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// invalid is a range that cannot be read, noOverlap a readable one that selects no byte; only the
// second is answered with the real size, or ignored on empty content.
enum class RangeError { none, invalid, noOverlap };

// Takes digits and nothing else: a sign, a blank or a trailing letter ("12x") gives nothing, and
// so does a number too large for 64 bits.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// One "start-end", "start-" or "-suffix" range of a "bytes=" header.
RangeError parseSingleRange(std::string_view setup, std::uint64_t size, ByteRange& out) {
    // With 1000 bytes, "0-499" gives {0, 500}, "-200" gives {800, 200}, and both "900-" and
    // "900-5000" give {900, 100}. A second dash lands in the last part, where parseNumber refuses
    // it.
    setup = trimBlanks(setup);
    auto dash = setup.find('-');
    if (dash == std::string_view::npos) return RangeError::invalid;
    std::string_view first = trimBlanks(setup.substr(0, dash));
    std::string_view last = trimBlanks(setup.substr(dash + 1));
    if (first.empty()) {
        // The last N bytes.
        auto suffix = parseNumber(last);
        if (!suffix) return RangeError::invalid;
        // A suffix longer than the content means all of it; n is 0 for "-0" and for empty content.
        std::uint64_t n = std::min(*suffix, size);
        if (n == 0) return RangeError::noOverlap;
        out = {size - n, n};
        return RangeError::none;
    }
    auto start = parseNumber(first);
    if (!start) return RangeError::invalid;
    std::uint64_t end = 0;
    if (!last.empty()) {
        auto parsedEnd = parseNumber(last);
        if (!parsedEnd || *parsedEnd < *start) return RangeError::invalid;
        end = *parsedEnd;
    }
    // This must come before the next line: it catches size 0, for which size - 1 would wrap round
    // to the largest number.
    if (*start >= size) return RangeError::noOverlap;
    if (last.empty() || end >= size) end = size - 1;
    out = {*start, end - *start + 1};
    return RangeError::none;
}

std::string_view guessContentType(std::string_view name, std::string_view head) {
    // Scripts keep the type the page has always been served with.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> known{{
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "application/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
    }};
    // The match is exact, so ".PNG" misses the table and is judged by its bytes; the control byte
    // 0x1A in a PNG signature then makes it application/octet-stream.
    std::string_view ext = extensionOf(name);
    for (const auto& [e, type] : known) {
        if (e == ext) return type;
    }
    // Look at the first bytes: text without control bytes is served as text.
    head = head.substr(0, 512);
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control bytes.
    for (unsigned char c : head) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// Drops the fraction: a file changed at 100.7 s counts as 100, and so equals the date the client
// got in Last-Modified and sends back.
std::int64_t toSeconds(FileTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t toSeconds(HttpDate t) {
    return t.time_since_epoch().count();
}

// A 304 keeps what describes the representation (validators, caching, Vary) and drops what
// described a body.
Response notModifiedFrom(const Response& answer) {
    Response notModified;
    notModified.status = 304;
    for (const auto& [k, v] : answer.headers) {
        if (!equalFoldAscii(k, "Content-Type") && !equalFoldAscii(k, "Content-Length") &&
            !equalFoldAscii(k, "Content-Encoding")) {
            notModified.headers.emplace_back(k, v);
        }
    }
    return notModified;
}

// Splits a comma-separated header list, skipping blanks around and empty members.
template <typename Visit>
void forEachListMember(std::string_view list, Visit visit) {
    // "a, ,b" visits "a" and "b"; without a comma, substr takes all that is left.
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view member = trimBlanks(list.substr(0, comma));
        if (!member.empty()) visit(member);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

bool noneMatchHits(std::string_view header, std::string_view etag) {
    bool hit = false;
    forEachListMember(header, [&](std::string_view tag) {
        if (tag == "*") hit = true;
        // Weak comparison: the client's W/ mark is dropped, so W/"a1" hits the etag "a1". The
        // quotes are part of what is compared.
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        if (tag == etag) hit = true;
    });
    return hit;
}

namespace {

// Conditions against the entity tag: If-None-Match, then If-Range (strong comparison only).
std::optional<Response> checkEntityTag(const Request& request, const Response& answer, std::string_view etag,
                                       bool& rangesAllowed) {
    if (auto h = request.header("If-None-Match"); h && noneMatchHits(*h, etag)) {
        // For a method other than GET and HEAD a matching tag means that the condition failed,
        // hence the 412.
        if (request.method == "GET" || request.method == "HEAD") return notModifiedFrom(answer);
        Response failed;
        failed.status = 412;
        return failed;
    }
    // Replaces what checkConditions concluded from a date, so the tag decides when there is one. A
    // W/ tag differs from a strong one here and brings the whole content.
    if (auto h = request.header("If-Range")) rangesAllowed = trimBlanks(*h) == etag;
    return std::nullopt;
}

// Applies the range header to content of `size` bytes; fills status, Content-Range and
// the part to send, or returns an error answer.
std::optional<Response> applyRanges(const Request& request, Response& answer, std::uint64_t size, bool rangesAllowed,
                                    ByteRange& part) {
    // Set first, so that each return without an answer below means the whole content with status
    // 200, whatever status the caller had put.
    part = {0, size};
    answer.status = 200;
    auto range = request.header("Range");
    if (!range || !rangesAllowed) return std::nullopt;
    std::string_view text = *range;
    if (text.substr(0, 6) != "bytes=") {
        Response error = plainError(416, "invalid range");
        return error;
    }
    text.remove_prefix(6);
    // Several ranges are not served as such: the whole content goes out instead.
    if (text.find(',') != std::string_view::npos) return std::nullopt;
    ByteRange one;
    switch (parseSingleRange(text, size, one)) {
        case RangeError::invalid:
            return plainError(416, "invalid range");
        case RangeError::noOverlap: {
            if (size == 0) return std::nullopt;  // an empty content ignores the range
            Response error = plainError(416, "invalid range: failed to overlap");
            // Tells the client the real size, so that it can ask again within it.
            error.set("Content-Range", "bytes */" + std::to_string(size));
            return error;
        }
        case RangeError::none:
            break;
    }
    part = one;
    answer.status = 206;
    // The end is inclusive: {900, 100} of 1000 bytes reads "bytes 900-999/1000". A range accepted
    // above holds at least one byte, so the - 1 cannot wrap.
    answer.set("Content-Range", "bytes " + std::to_string(one.start) + "-" +
                                    std::to_string(one.start + one.length - 1) + "/" + std::to_string(size));
    return std::nullopt;
}

// Conditional requests against a known modification time (to the second).
std::optional<Response> checkConditions(const Request& request, Response& answer, FileTime modified,
                                        bool& rangesAllowed) {
    const std::int64_t mtime = toSeconds(modified);
    if (auto h = request.header("If-Unmodified-Since")) {
        // A date that cannot be parsed is ignored, here and for If-Modified-Since.
        if (auto since = parseHttpDate(*h); since && mtime > toSeconds(*since)) {
            Response failed;
            failed.status = 412;
            return failed;
        }
    }
    if (request.method == "GET" || request.method == "HEAD") {
        if (auto h = request.header("If-Modified-Since")) {
            if (auto since = parseHttpDate(*h); since && mtime <= toSeconds(*since)) {
                Response notModified = notModifiedFrom(answer);
                // Set here because the callers add Last-Modified to their answer only after these
                // checks.
                notModified.set("Last-Modified", formatHttpDate(modified));
                return notModified;
            }
        }
    }
    if (auto h = request.header("If-Range")) {
        auto date = parseHttpDate(*h);
        // Equality, not "no later than": a part may be joined only to the very version the client
        // holds. An entity tag is no date and turns ranges off.
        rangesAllowed = date && toSeconds(*date) == mtime;
    }
    return std::nullopt;
}

}  // namespace

bool acceptsGzip(std::optional<std::string_view> acceptEncoding) {
    if (!acceptEncoding) return false;
    // Kept apart so that a gzip entry outranks "*" wherever it stands: "gzip;q=0, *" refuses,
    // "*;q=0, gzip" accepts. With neither in the list the answer is no.
    std::optional<bool> named, anything;
    forEachListMember(*acceptEncoding, [&](std::string_view member) {
        auto semicolon = member.find(';');
        std::string_view coding = trimBlanks(member.substr(0, semicolon));
        bool wanted = true;
        if (semicolon != std::string_view::npos) {
            // Only "q=0", "q=0.0" and the like refuse; any other weight accepts.
            std::string_view params = trimBlanks(member.substr(semicolon + 1));
            if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
                std::string_view q = trimBlanks(params.substr(2));
                wanted = !(!q.empty() && q.find_first_not_of("0.") == std::string_view::npos);
            }
        }
        if (equalFoldAscii(coding, "gzip") || equalFoldAscii(coding, "x-gzip")) named = wanted;
        if (coding == "*") anything = wanted;
    });
    return named ? *named : anything.value_or(false);
}

// Looks after the last slash, so that a dot in a folder name does not count: "a.b/readme" has no
// extension, "x.tar.gz" has ".gz". The result keeps its dot and points into name.
std::string_view extensionOf(std::string_view name) {
    auto slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

Response serveContent(const Request& request, Response answer, std::string_view name, std::string_view bytes,
                      std::optional<FileTime> modified, std::string_view etag) {
    if (!answer.header("Content-Type")) answer.set("Content-Type", guessContentType(name, bytes));
    bool rangesAllowed = true;
    // Before the checks, so that a 304 built from this answer carries the tag.
    if (!etag.empty()) answer.set("ETag", etag);
    if (modified) {
        if (auto early = checkConditions(request, answer, *modified, rangesAllowed)) return *early;
        answer.set("Last-Modified", formatHttpDate(*modified));
    } else if (etag.empty() && request.header("If-Range")) {
        // Nothing to compare the validator with: the whole content goes out.
        rangesAllowed = false;
    }
    if (!etag.empty()) {
        if (auto early = checkEntityTag(request, answer, etag, rangesAllowed)) return *early;
    }
    answer.set("Accept-Ranges", "bytes");
    ByteRange part;
    if (auto error = applyRanges(request, answer, bytes.size(), rangesAllowed, part)) return *error;
    // A view, not a copy: the caller's bytes must stay in place until the answer has been sent.
    answer.borrowedBody = bytes.substr(part.start, part.length);
    answer.body.clear();
    if (answer.borrowedBody.empty()) answer.body.clear();
    return answer;
}

Response serveFile(const Request& request, Response answer, const std::filesystem::path& path) {
    auto openError = [&](std::error_code ec) {
        // An error answer keeps no caching instruction.
        Response error = ec == std::errc::no_such_file_or_directory ? notFound()
                         : ec == std::errc::permission_denied       ? plainError(403, "403 Forbidden")
                                                                    : plainError(500, "500 Internal Server Error");
        // The caller's other headers follow unless the error has its own; Content-Type is left out
        // because it described the file.
        for (const auto& [k, v] : answer.headers) {
            if (!equalFoldAscii(k, "Cache-Control") && !equalFoldAscii(k, "Content-Type") && !error.header(k)) {
                error.headers.emplace_back(k, v);
            }
        }
        return error;
    };

    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec) return openError(ec);
    // Anything but a regular file ends in the 500 branch of openError. Checked before opening,
    // since fopen on a pipe without a writer would block.
    if (!std::filesystem::is_regular_file(status)) return openError(std::make_error_code(std::errc::is_a_directory));
        // Opening proves that it can be read (permission) before anything is promised.
#if defined(_WIN32)
    std::FILE* probe = _wfopen(path.c_str(), L"rb");  // the path is UTF-16 there
#else
    std::FILE* probe = std::fopen(path.c_str(), "rb");
#endif
    if (!probe) return openError(std::error_code(errno, std::generic_category()));
    char head[512];
    // As many bytes as guessContentType looks at; a shorter file gives a smaller headLength.
    std::size_t headLength = std::fread(head, 1, sizeof head, probe);
    std::fclose(probe);
    std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return openError(ec);
    auto fileTime = std::filesystem::last_write_time(path, ec);
    if (ec) return openError(ec);
    // The file clock may have another epoch and tick than the system clock, which HTTP dates are
    // made from.
    auto modified =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(fileTime));

    if (!answer.header("Content-Type")) {
        answer.set("Content-Type", guessContentType(path.filename().string(), std::string_view(head, headLength)));
    }
    bool rangesAllowed = true;
    if (auto early = checkConditions(request, answer, modified, rangesAllowed)) return *early;
    answer.set("Last-Modified", formatHttpDate(modified));
    answer.set("Accept-Ranges", "bytes");
    ByteRange part;
    if (auto error = applyRanges(request, answer, size, rangesAllowed, part)) return *error;
    // The content is not read here: writeAnswer opens the path again when it sends, and fails if
    // the file has become too short.
    answer.file = path;
    answer.fileOffset = part.start;
    answer.fileLength = part.length;
    return answer;
}

std::string formatHttpDate(FileTime time) {
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    // Spelled out because HTTP wants English names, while strftime would follow the locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return out;
}

std::optional<HttpDate> parseHttpDate(std::string_view text) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // sscanf needs the terminating null that a string_view does not promise.
    std::string s(text);
    char weekday[16] = {}, month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    // Each form must fill seven fields and use up the text. sscanf already returns 7 before it has
    // matched "GMT", so %n, reached only after it, proves that the zone is there and nothing
    // follows. "Sunday, ..." fails the first form at its fourth letter and goes to the second,
    // where year 94 becomes 1994 and 69 becomes 2069. The weekday is read but not compared with
    // the date.
    bool parsed =
        // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour, &minute,
                     &second, &consumed) == 7 &&
         consumed == static_cast<int>(s.size())) ||
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour,
                     &minute, &second, &consumed) == 7 &&
         consumed == static_cast<int>(s.size()) && (year += year < 70 ? 2000 : 1900)) ||
        // asctime: Sun Nov  6 08:49:37 1994
        (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour, &minute, &second, &year,
                     &consumed) == 7 &&
         consumed == static_cast<int>(s.size()));
    if (!parsed) return std::nullopt;
    int monthIndex = -1;
    for (int i = 0; i < 12; ++i) {
        if (std::string_view(month) == months[i]) monthIndex = i;
    }
    // Second 60 is let through for leap seconds; the sum below carries 23:59:60 into the next day.
    if (monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    using namespace std::chrono;
    auto date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(monthIndex + 1)},
                               std::chrono::day{static_cast<unsigned>(day)}};
    // Catches days that the 1 to 31 check lets through, such as 31 February.
    if (!date.ok()) return std::nullopt;
    // Whole seconds hold every year a header can name; the nanosecond file clock (about 1677
    // to 2262) would wrap round.
    return sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace ambla::http

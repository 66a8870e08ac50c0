// The HTTP front's handlers, called directly: routing and clean paths, the page files with
// their types, cache rule and ranges, /api/info, and the download of the executable.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "http/connection_limits.hpp"
#include "http/content.hpp"
#include "http/handlers.hpp"
#include "http/host_check.hpp"
#include "http/request_origin.hpp"
#include "http/static_answers.hpp"
#include "http/answer_writer.hpp"

namespace ambla::http {
namespace {

// Puts the path into the request as given: a '?' in it is not split off, so a test that needs a
// query sets r.query itself, and one that starts from a whole target cuts it first.
Request get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
}

// Returns a copy, so it can be called on a temporary Response. The fallback lets a table expect a
// missing header like any other value, and keeps "absent" apart from "present but empty".
std::string headerOr(const Response& r, std::string_view name, std::string fallback = "<none>") {
    auto h = r.header(name);
    return h ? std::string(*h) : fallback;
}

// Built once and shared by the tests that follow, with no compressed forms. In app.js the 36
// characters make offsets readable: digits sit at 0 to 9, 'a' at 10, 'u' at 30 and 'z' at 35, so
// an expected range body can be checked by eye. Changing that content breaks the range tests.
const FileTree& tree() {
    static const FileTree files(std::map<std::string, std::string>{
        {"index.html", "<!doctype html><title>Ambla</title>"},
        {"app.js", "0123456789abcdefghijklmnopqrstuvwxyz"},
        {"sw.js", "self.addEventListener('fetch', () => {});"},
        {"style.css", "body{}"},
        {"manifest.webmanifest", "{}"},
        {"icon.svg", "<svg/>"},
        {"icon-192.png", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"empty.js", ""},
    });
    return files;
}

// Cleaning drops empty and "." segments, lets ".." remove the segment before it, and lets ".." at
// the root remove nothing. A final slash survives, as in "/dir/./sub/" giving "/dir/sub/".
TEST(Router, SendsUncleanPathsToTheirCleanForm) {
    struct Case {
        std::string path, query, location;
    } cases[] = {
        {"/a/../app.js", "x=1", "/app.js?x=1"},
        {"//app.js", "", "/app.js"},
        {"/./index.html", "", "/index.html"},
        {"/../../etc/passwd", "", "/etc/passwd"},
        {"/dir/./sub/", "", "/dir/sub/"},
        {"/a b/..", "", "/"},
        {"/é/../x", "", "/x"},
    };
    for (const auto& c : cases) {
        Request r = get(c.path);
        // The query travels beside the path and has to come back in Location after a '?'; with an
        // empty query no '?' is added, as the exact comparison below requires.
        r.query = c.query;
        auto answer = redirectToCleanPath(r);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->status, 301) << c.path;
        EXPECT_EQ(headerOr(*answer, "Location"), c.location) << c.path;
    }
    // No answer means the request goes on to its route. A trailing slash and a space are not
    // reasons to redirect.
    for (const char* clean : {"/", "/app.js", "/api/info/", "/a b"}) {
        EXPECT_FALSE(redirectToCleanPath(get(clean))) << clean;
    }
    // The same path sent with GET would be redirected to "/b"; CONNECT is exempt.
    EXPECT_FALSE(redirectToCleanPath(get("/a/../b", {}, "CONNECT")));
    // Routes match the exact path. With a trailing slash "/api/info/" falls through to the files,
    // where no such name exists, which is why the next test expects a 404 for it.
    EXPECT_EQ(routeFor("/api/info"), Route::info);
    EXPECT_EQ(routeFor("/api/info/"), Route::files);
    EXPECT_EQ(routeFor("/ws"), Route::websocket);
    EXPECT_EQ(routeFor("/ambla.exe"), Route::self);
    EXPECT_EQ(routeFor("/anything"), Route::files);
}

// "/" stands for index.html, and a slash after a file name is ignored. Names are case-sensitive,
// so "/App.js" is a 404. Page code and styles must be revalidated on each use (no-cache), while
// the manifest and the icons carry no cache rule.
TEST(StaticFiles, ServeEachNameWithItsTypeAndCacheRule) {
    struct Case {
        std::string path;
        int status;
        std::string type, cache;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", "no-cache"},
        {"/index.html", 200, "text/html; charset=utf-8", "no-cache"},
        {"/app.js", 200, "application/javascript; charset=utf-8", "no-cache"},
        {"/sw.js", 200, "application/javascript; charset=utf-8", "no-cache"},
        {"/style.css", 200, "text/css; charset=utf-8", "no-cache"},
        {"/manifest.webmanifest", 200, "application/manifest+json", "<none>"},
        {"/icon.svg", 200, "image/svg+xml", "<none>"},
        {"/icon-192.png", 200, "image/png", "<none>"},
        {"/app.js/", 200, "application/javascript; charset=utf-8", "no-cache"},
        {"/App.js", 404, "text/plain; charset=utf-8", "<none>"},
        {"/web/app.js", 404, "text/plain; charset=utf-8", "<none>"},
        {"/api/info/", 404, "text/plain; charset=utf-8", "<none>"},
    };
    for (const auto& c : cases) {
        Response r = serveStatic(tree(), get(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(headerOr(r, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(headerOr(r, "Cache-Control"), c.cache) << c.path;
        // A FileTree entry has no modification time to announce, so the entity tag is the only
        // validator a browser gets for these files.
        EXPECT_EQ(headerOr(r, "Last-Modified"), "<none>") << c.path;
        if (c.status == 404) {
            EXPECT_EQ(headerOr(r, "ETag"), "<none>") << c.path;
            EXPECT_EQ(r.bodyView(), "404 page not found\n") << c.path;
            EXPECT_EQ(headerOr(r, "X-Content-Type-Options"), "nosniff") << c.path;
        } else {
            EXPECT_EQ(headerOr(r, "Accept-Ranges"), "bytes") << c.path;
            // Sixteen characters plus the two quotes make 18. A weak tag would start with W/ and
            // be longer, and could not serve for If-Range.
            EXPECT_EQ(headerOr(r, "ETag").size(), 18u) << c.path;  // "0123456789abcdef"
        }
    }
    EXPECT_EQ(serveStatic(tree(), get("/")).bodyView(), "<!doctype html><title>Ambla</title>");
}

// An end past the file is clipped: 34-100 of 36 bytes gives 34-35. A start past the end gives 416
// with the real size in Content-Range, whereas a range that cannot be read gives 416 without it.
// Several ranges at once are answered with the whole file, and so is a range on an empty file.
TEST(StaticFiles, AnswerByteRangesOnlyWhenTheyMakeSense) {
    struct Case {
        std::string path, range;
        int status;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"/app.js", "bytes=0-9", 206, "0123456789", "bytes 0-9/36"},
        {"/app.js", "bytes=30-", 206, "uvwxyz", "bytes 30-35/36"},
        {"/app.js", "bytes=-4", 206, "wxyz", "bytes 32-35/36"},
        {"/app.js", "bytes=34-100", 206, "yz", "bytes 34-35/36"},
        {"/app.js", "bytes=0-9,20-29", 200, "0123456789abcdefghijklmnopqrstuvwxyz", "<none>"},
        {"/app.js", "bytes=36-40", 416, "invalid range: failed to overlap\n", "bytes */36"},
        {"/app.js", "bytes=9-3", 416, "invalid range\n", "<none>"},
        {"/app.js", "bytes=x-y", 416, "invalid range\n", "<none>"},
        {"/app.js", "items=0-9", 416, "invalid range\n", "<none>"},
        {"/app.js", "bytes=", 416, "invalid range\n", "<none>"},
        {"/empty.js", "bytes=0-9", 200, "", "<none>"},
    };
    for (const auto& c : cases) {
        Response r = serveStatic(tree(), get(c.path, {{"Range", c.range}}));
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.bodyView(), c.body) << c.range;
        EXPECT_EQ(headerOr(r, "Content-Range"), c.contentRange) << c.range;
    }
    // Validators are ignored: there is nothing to compare them with.
    Response r = serveStatic(tree(), get("/app.js", {{"If-Modified-Since", "Wed, 21 Oct 2037 07:28:00 GMT"},
                                                     {"If-Range", "Wed, 21 Oct 2037 07:28:00 GMT"},
                                                     {"Range", "bytes=0-1"}}));
    // With a known file date, an If-Modified-Since as late as 2037 would give 304. Without one it
    // is passed over, and the If-Range date cannot match either, so the Range is dropped and all
    // 36 bytes are sent.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.bodyView().size(), 36u);
}

// If-None-Match compares weakly: a W/ prefix, a place in a list or "*" all match. If-Range
// compares strongly, so the same tag with W/ yields the whole file instead of a part. On a match,
// GET and HEAD get 304 but another method gets 412.
TEST(StaticFiles, RevalidateWithTheEntityTag) {
    const std::string etag = headerOr(serveStatic(tree(), get("/app.js")), "ETag");
    // The tag depends on the content: two files with different bytes must not share one, or a
    // browser could keep the wrong copy. Asking again for the same file must give the same tag,
    // otherwise nothing would ever revalidate.
    EXPECT_NE(etag, headerOr(serveStatic(tree(), get("/sw.js")), "ETag"));
    EXPECT_EQ(etag, headerOr(serveStatic(tree(), get("/app.js")), "ETag"));  // stable

    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"GET", {{"If-None-Match", etag}}, 304},
        {"HEAD", {{"If-None-Match", etag}}, 304},
        {"GET", {{"If-None-Match", "\"other\", " + etag}}, 304},
        {"GET", {{"If-None-Match", "W/" + etag}}, 304},
        {"GET", {{"If-None-Match", "*"}}, 304},
        {"GET", {{"If-None-Match", "\"other\""}}, 200},
        {"GET", {{"If-None-Match", etag.substr(1, 16)}}, 200},  // unquoted is another tag
        {"POST", {{"If-None-Match", etag}}, 412},
        // Ranges only when If-Range names this very content, by its strong tag.
        {"GET", {{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206},
        {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + etag}}, 200},
        {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}}, 200},
    };
    for (const auto& c : cases) {
        Response r = serveStatic(tree(), get("/app.js", c.headers, c.method));
        std::string label = c.method + " " + c.headers.front().second;
        EXPECT_EQ(r.status, c.status) << label;
        // A 304 repeats the tag and the cache rule, which the browser applies to its stored copy,
        // but carries neither a body nor the Content-Type that describes one.
        if (c.status == 304) {
            EXPECT_EQ(r.bodyView(), "") << label;
            EXPECT_EQ(headerOr(r, "ETag"), etag) << label;
            EXPECT_EQ(headerOr(r, "Cache-Control"), "no-cache") << label;
            EXPECT_EQ(headerOr(r, "Content-Type"), "<none>") << label;
        }
    }
}

// The second map holds the compressed forms by file name. "GZ" is no real gzip stream: the handler
// passes stored bytes on untouched, so the body alone shows which form was chosen. The icon has no
// compressed form on purpose, for the last checks of the test below.
const FileTree& compressedTree() {
    static const FileTree files({{"app.js", "plain app"}, {"icon-192.png", "png"}}, {{"app.js", "GZ"}});
    return files;
}

// Coding names ignore case, and x-gzip counts as gzip. A weight of zero refuses, however it is
// written. "*" covers gzip only when gzip is not named itself, so "gzip;q=0, *" still gets the
// plain form.
TEST(StaticFiles, SendTheCompressedFormToBrowsersThatTakeIt) {
    struct Case {
        std::string acceptEncoding;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"x-gzip", true},
        {"*", true},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0, *", false},
        {"*;q=0", false},
        {"deflate, br", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Response r = serveStatic(compressedTree(), get("/app.js", {{"Accept-Encoding", c.acceptEncoding}}));
        EXPECT_EQ(r.status, 200) << c.acceptEncoding;
        EXPECT_EQ(r.bodyView(), c.gzip ? "GZ" : "plain app") << c.acceptEncoding;
        EXPECT_EQ(headerOr(r, "Content-Encoding"), c.gzip ? "gzip" : "<none>") << c.acceptEncoding;
        // Vary is expected on the plain form too: a cache that stored either form must know that
        // the answer depends on Accept-Encoding, or it could hand gzip to a client that refused
        // it.
        EXPECT_EQ(headerOr(r, "Vary"), "Accept-Encoding") << c.acceptEncoding;
        EXPECT_EQ(headerOr(r, "Content-Type"), "application/javascript; charset=utf-8") << c.acceptEncoding;
    }
    // Takes the headers by value so that it can append Accept-Encoding to its own copy; each call
    // is then an ordinary request from a browser that accepts gzip.
    const auto gzipped = [](std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
        headers.emplace_back("Accept-Encoding", "gzip");
        return serveStatic(compressedTree(), get("/app.js", std::move(headers), std::move(method)));
    };
    // Each form has its own tag, and revalidates against it.
    Response compressed = gzipped({});
    Response plain = serveStatic(compressedTree(), get("/app.js"));
    const std::string gzipTag = headerOr(compressed, "ETag"), plainTag = headerOr(plain, "ETag");
    EXPECT_NE(gzipTag, plainTag);
    Response revisit = gzipped({{"If-None-Match", gzipTag}});
    EXPECT_EQ(revisit.status, 304);
    EXPECT_EQ(headerOr(revisit, "Vary"), "Accept-Encoding");
    EXPECT_EQ(headerOr(revisit, "Content-Encoding"), "<none>");
    // The plain form's tag does not validate the compressed one, so a browser that now accepts
    // gzip gets a full answer.
    EXPECT_EQ(gzipped({{"If-None-Match", plainTag}}).status, 200);
    // HEAD announces the length of the form GET would send.
    EXPECT_EQ(gzipped({}, "HEAD").contentLength(), 2u);
    // A range counts in the plain bytes, compressed or not.
    Response part = gzipped({{"Range", "bytes=0-4"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.bodyView(), "plain");
    EXPECT_EQ(headerOr(part, "Content-Encoding"), "<none>");
    // The total is 9, the length of "plain app", not the 2 bytes of the compressed form. Mixing
    // the two would make a client join pieces of different contents.
    EXPECT_EQ(headerOr(part, "Content-Range"), "bytes 0-4/9");
    // A file without a compressed form is sent as it is, without Vary.
    Response png = serveStatic(compressedTree(), get("/icon-192.png", {{"Accept-Encoding", "gzip"}}));
    EXPECT_EQ(png.bodyView(), "png");
    EXPECT_EQ(headerOr(png, "Content-Encoding"), "<none>");
    EXPECT_EQ(headerOr(png, "Vary"), "<none>");
}

// The page answers laid out at start are the handlers' own, byte for byte, for every request
// they take; every request that needs more than a file's plain or compressed form, whole or
// not modified, is left to the general way.
TEST(PreparedPageAnswers, AreTheHandlersAnswersOrNone) {
    // "ws", "ambla.exe" and "api/walks" exist as files here but must not be prepared: those paths
    // belong to other handlers, and an answer found for them would hide the route. Only app.js has
    // a compressed form, so the other files show the case without a choice.
    const FileTree files({{"index.html", "<p>home</p>"},
                          {"app.js", "plain app"},
                          {"icon-192.png", "png"},
                          {"empty.js", ""},
                          {"ws", "a file named like a route"},
                          {"ambla.exe", "x"},
                          {"api/walks", "[]"}},
                         {{"app.js", "GZ"}});
    const StaticAnswers answers(files);
    // The tags come from the general handler rather than being written out, so the rows below stay
    // right when the way tags are made changes.
    const std::string plainTag = headerOr(serveStatic(files, get("/app.js")), "ETag");
    const std::string gzipTag = headerOr(serveStatic(files, get("/app.js", {{"Accept-Encoding", "gzip"}})), "ETag");

    using Headers = std::vector<std::pair<std::string, std::string>>;
    // version is the HTTP version as major times ten plus minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
    // Rows name it and keepAlive only where they differ from the defaults.
    struct Case {
        std::string method, target;
        Headers headers;
        bool prepared;
        unsigned version = 11;
        bool keepAlive = true;
    } cases[] = {
        {"GET", "/", {}, true},
        {"GET", "/index.html", {}, true, 11, false},
        {"GET", "/?x=1", {}, true},
        {"GET", "/app.js", {{"Accept-Encoding", "gzip, br"}}, true},
        {"GET", "/app.js", {{"Accept-Encoding", "gzip"}}, true, 11, false},
        {"GET", "/app.js", {{"Accept-Encoding", "gzip;q=0"}}, true},
        {"GET", "/app.js", {{"Accept-Encoding", "identity"}, {"Accept-Encoding", "gzip"}}, true},
        {"GET", "/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzipTag}}, true},
        {"GET", "/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", plainTag}}, true},
        {"GET", "/app.js", {{"If-None-Match", "\"other\", W/" + plainTag}}, true, 11, false},
        {"HEAD", "/app.js", {{"Accept-Encoding", "gzip"}}, true},
        {"HEAD", "/app.js", {{"If-None-Match", "*"}}, true},
        {"GET", "/app.js?v=2", {}, true},
        {"GET", "/icon-192.png", {{"Accept-Encoding", "gzip"}}, true},
        {"HEAD", "/empty.js", {}, true},
        {"GET", "/empty.js", {}, true},
        // Left to the general way.
        {"POST", "/app.js", {}, false},
        {"GET", "/app.js", {}, false, 10},
        {"GET", "/app.js", {{"Range", "bytes=0-1"}}, false},
        {"GET", "/app.js", {{"If-Range", plainTag}}, false},
        {"GET", "/app%2Ejs", {}, false},
        {"GET", "http://127.0.0.1/app.js", {}, false},
        {"GET", "//app.js", {}, false},
        {"GET", "/app.js/", {}, false},
        {"GET", "/App.js", {}, false},
        {"GET", "/nothing", {}, false},
        {"GET", "/ws", {}, false},
        {"GET", "/ambla.exe", {}, false},
        {"GET", "/api/walks", {}, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.method + " " + c.target + " HTTP/" + std::to_string(c.version) + " " +
                                  (c.headers.empty() ? "" : c.headers.back().second);
        // The query starts with no conditional or encoding header known; the loop below fills in
        // what the row sends, as a caller reading real headers would have to.
        StaticQuery query{c.method, c.target, c.version, c.keepAlive, std::nullopt, std::nullopt, false};
        // Only the first Accept-Encoding and the first If-None-Match are kept. The row with
        // "identity" followed by "gzip" pins this: the prepared answer must match the general
        // handler, which is given both fields. Range and If-Range are reduced to a flag, because
        // either one alone sends the request to the general way.
        for (const auto& [name, value] : c.headers) {
            if (name == "Accept-Encoding" && !query.acceptEncoding) query.acceptEncoding = value;
            if (name == "If-None-Match" && !query.ifNoneMatch) query.ifNoneMatch = value;
            if (name == "Range" || name == "If-Range") query.rangeAsked = true;
        }
        auto prepared = answers.find(query);
        // An ASSERT, since the lines below read through prepared. Once it holds, an empty result
        // means the row expected none, and there is nothing to compare.
        ASSERT_EQ(prepared.has_value(), c.prepared) << label;
        if (!prepared) continue;

        // serveStatic takes a path without a query, so "/app.js?v=2" becomes "/app.js". Without a
        // '?' find returns npos and substr keeps the whole target.
        const std::string path = c.target.substr(0, c.target.find('?'));
        const Response expected = serveStatic(files, get(path, c.headers, c.method));
        // The general answer may still hold the body it describes for HEAD, while the prepared one
        // must have none to send. The header is compared in full either way, including the length
        // announced for HEAD.
        const bool bodyless = c.method == "HEAD" || expected.status == 304;
        // If the general header cannot be laid out, the marker text takes its place and the
        // comparison fails with a readable message.
        EXPECT_EQ(prepared->header, headerBytes(expected, c.keepAlive, c.version).value_or("<none>")) << label;
        EXPECT_EQ(prepared->body, bodyless ? std::string_view() : expected.bodyView()) << label;
    }
}

// Never throws or asserts: a failure comes back as a marker text, which differs from the expected
// file and so shows up in the caller's comparison.
std::string inflateGzip(std::string_view compressed) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format, so the checksum and length in the trailer are verified as well.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<inflateInit2 failed>";
    std::string out;
    char chunk[16384];
    // zlib's next_in is a pointer to non-const data by default, although inflate only reads from
    // it; hence the const_cast.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    // Each pass offers the whole chunk again and appends what was produced: 40000 bytes come out
    // as 16384, 16384 and 7232. The loop also ends on truncated input, because inflate then
    // returns Z_BUF_ERROR once it can make no progress.
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    // Both conditions are needed: the stream must reach its end, and no bytes may be left over
    // after it.
    return status == Z_STREAM_END && z.avail_in == 0 ? out : "<corrupt gzip stream>";
}

TEST(EmbeddedPage, CompressedFormsInflateToTheFilesAndSaveBytes) {
    const FileTree page(embeddedWebFiles());
    for (const EmbeddedFile& entry : embeddedWebFiles()) {
        const TreeFile* file = page.find(entry.name);
        ASSERT_NE(file, nullptr) << entry.name;
        // An embedded file may come without a compressed form, and then there is nothing to
        // inflate.
        if (file->gzip.empty()) continue;
        EXPECT_EQ(inflateGzip(file->gzip), file->bytes) << entry.name;
        // The compressed form must save at least a tenth: for a file of 1000 bytes, at most 900.
        // Multiplying both sides keeps the test in whole numbers.
        EXPECT_LE(file->gzip.size() * 10, file->bytes.size() * 9) << entry.name;
    }
    // The document, the main script and the style sheet compress well whatever their content.
    for (const char* name : {"index.html", "app.js", "style.css"}) {
        ASSERT_NE(page.find(name), nullptr) << name;
        EXPECT_FALSE(page.find(name)->gzip.empty()) << name;
    }
}

// Stands in for the Bluetooth link without any radio. The test sets state directly and info()
// returns it; connect and disconnect do nothing, and write reports success at once, before it
// returns, so its callback must not be empty.
class FakeLink : public ble::LinkControl {
public:
    ble::BleState info() override { return state; }
    void connect(BusyAnswer) override {}
    void disconnect() override {}
    void write(std::vector<std::uint8_t>, std::function<void(Status)> done, WriteSender) override { done(ok()); }
    ble::BleState state;
};

// The handler gives HEAD and POST the same document as GET, body included; it does not cut the
// body for HEAD itself. With only Available set, the rest of the state keeps its defaults, and the
// document reports the status as "idle".
TEST(InfoDocument, IsServedWithItsHeadersForAnyMethod) {
    FakeLink link;
    link.state.Available = true;
    for (const char* method : {"GET", "POST", "HEAD"}) {
        Response r = serveInfo(link, get("/api/info", {}, method));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(headerOr(r, "Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(headerOr(r, "Cache-Control"), "no-store");
        EXPECT_EQ(r.bodyView().back(), '\n');
        EXPECT_NE(r.bodyView().find(R"("ble":{"available":true,"status":"idle")"), std::string_view::npos);
        // AMBLA_PLATFORM is a string literal from the build, joined here with the raw literals
        // around it; the build must define it with its quotes.
        EXPECT_NE(r.bodyView().find(R"("platform":")" AMBLA_PLATFORM R"(")"), std::string_view::npos);
    }
}

// Gives each test a real file to serve, in a temporary directory named after the process id so
// that test processes running side by side do not share one. The file's name differs from "ambla",
// which shows that the download name comes from SelfDownload and not from the path.
class SelfDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("ambla-self-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        binary = dir / "ambla-build-42";
        // The unnamed stream closes at the end of this statement. That must happen before the time
        // is set on the next line, since a later flush would move the modification time back to
        // now.
        std::ofstream(binary, std::ios::binary) << std::string(1000, 'x');
        std::filesystem::last_write_time(binary, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // Also removes the file that one test has stripped of its permissions: on POSIX, deleting a
    // file needs rights on the directory, not on the file.
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The lambda keeps its own copy of the path, so the SelfDownload can outlive the argument. An
    // empty optional plays the case where the executable's location is unknown.
    SelfDownload self(std::optional<std::filesystem::path> path) {
        return SelfDownload{[path] { return path; }, "ambla"};
    }
    std::filesystem::path dir, binary;
};

TEST_F(SelfDownloadTest, StreamsTheFileUnderItsDownloadName) {
    Response r = serveSelf(self(binary), get("/ambla.exe"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerOr(r, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(headerOr(r, "Content-Disposition"), "attachment; filename=\"ambla\"");
    EXPECT_EQ(headerOr(r, "Cache-Control"), "no-cache");
    // The answer carries an open file with an offset and a length instead of a body in memory; for
    // the whole file that is the full 1000 bytes.
    ASSERT_TRUE(r.file);
    EXPECT_EQ(r.fileLength, 1000u);
    std::string lastModified = headerOr(r, "Last-Modified");
    EXPECT_TRUE(lastModified.ends_with(" GMT")) << lastModified;

    // Last-Modified has whole seconds while the file's time may have a fraction. Sending the
    // header back unchanged must still count as not modified, so the comparison has to ignore that
    // fraction.
    Response notModified = serveSelf(self(binary), get("/ambla.exe", {{"If-Modified-Since", lastModified}}));
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.contentLength(), 0u);
    Response older =
        serveSelf(self(binary), get("/ambla.exe", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}));
    EXPECT_EQ(older.status, 200);

    Response part = serveSelf(self(binary), get("/ambla.exe", {{"Range", "bytes=100-199"}}));
    EXPECT_EQ(part.status, 206);
    // A range moves the start and shortens the length: bytes 100-199 are 100 bytes, both ends
    // included.
    EXPECT_EQ(part.fileOffset, 100u);
    EXPECT_EQ(part.fileLength, 100u);
    EXPECT_EQ(headerOr(part, "Content-Range"), "bytes 100-199/1000");
}

// Each failure has its own status: 500 when the path is unknown, 404 when nothing is there, 403
// when the file may not be read, and 500 when the path is a directory. The missing file must not
// carry the Cache-Control of a successful download.
TEST_F(SelfDownloadTest, ExplainsWhyItCannotServe) {
    Response unknown = serveSelf(self(std::nullopt), get("/ambla.exe"));
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.bodyView(), "binaire introuvable\n");

    Response missing = serveSelf(self(dir / "gone"), get("/ambla.exe"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.bodyView(), "404 page not found\n");
    EXPECT_EQ(headerOr(missing, "Cache-Control"), "<none>");
    EXPECT_EQ(headerOr(missing, "X-Content-Type-Options"), "nosniff");

    // Permissions do not stop root, so the 403 could not be produced when the tests run as root,
    // as they often do in containers.
    if (::geteuid() != 0) {  // root reads everything
        std::filesystem::permissions(binary, std::filesystem::perms::none);
        Response forbidden = serveSelf(self(binary), get("/ambla.exe"));
        EXPECT_EQ(forbidden.status, 403);
        EXPECT_EQ(forbidden.bodyView(), "403 Forbidden\n");
    }
    Response folder = serveSelf(self(dir), get("/ambla.exe"));
    EXPECT_EQ(folder.status, 500);
    EXPECT_EQ(folder.bodyView(), "500 Internal Server Error\n");
}

// The same instant in the three forms HTTP allows. The two-digit year 94 must become 1994, and the
// asctime form pads a one-digit day with a second space. Text after a complete date makes it
// invalid.
TEST(HttpDates, ReadTheThreeFormsAndWriteTheFixedOne) {
    auto fixdate = parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(fixdate);
    EXPECT_EQ(formatHttpDate(*fixdate), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), fixdate);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), fixdate);
    for (const char* bad : {"", "yesterday", "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
    }
}

// Dates past 2262 do not fit a nanosecond clock: they are still read, as the far future.
TEST(HttpDates, FarDatesAreReadAsTheyAre) {
    auto far = parseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT");
    ASSERT_TRUE(far);
    // Seconds since 1970. As nanoseconds this would be about 2.5e20, far beyond the 9.2e18 that 64
    // signed bits hold, so file times and HTTP dates are compared in seconds.
    EXPECT_EQ(far->time_since_epoch().count(), 253402300799);
    // Found by fuzzing as well: before 1677 the nanosecond clock overflowed the other way.
    EXPECT_LT(*parseHttpDate("Sat, 01 Jan 1000 00:00:00 GMT"), *parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"));
    auto old = parseHttpDate("Mon, 01 Jan 0001 00:00:00 GMT");
    ASSERT_TRUE(old);
    EXPECT_LT(old->time_since_epoch().count(), 0);

    std::string bytes = "0123456789";
    // A moment in 2023, between the two extreme dates of the table. "Modified since 9999" is
    // therefore false and gives 304, and "unmodified since year 1" is false and gives 412; the
    // other two rows send the content.
    const FileTime modified = FileTime(std::chrono::seconds(1'700'000'000));
    struct Case {
        const char* header;
        const char* date;
        int status;
    } cases[] = {
        {"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT", 304},
        {"If-Modified-Since", "Mon, 01 Jan 0001 00:00:00 GMT", 200},
        {"If-Unmodified-Since", "Fri, 31 Dec 9999 23:59:59 GMT", 200},
        {"If-Unmodified-Since", "Mon, 01 Jan 0001 00:00:00 GMT", 412},
    };
    for (const auto& c : cases) {
        Response r = serveContent(get("/a.txt", {{c.header, c.date}}), Response{}, "a.txt", bytes, modified);
        EXPECT_EQ(r.status, c.status) << c.header << ": " << c.date;
    }
    // A range with an If-Range far in the future is not this file's date: the whole file.
    Response ranged =
        serveContent(get("/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Fri, 31 Dec 9999 23:59:59 GMT"}}), Response{},
                     "a.txt", bytes, modified);
    // If-Range asks for the very same date, not merely a later one, so the Range is dropped.
    EXPECT_EQ(ranged.status, 200);
}

// The machine's own name is accepted bare and with ".local"; added names only as given. Case, one
// final dot and a numeric port do not matter. Address literals pass, but a name that merely begins
// with an address or with an allowed name does not: the whole name has to match.
TEST(HostAllowList, OwnAddressesAndNamesOnly) {
    const HostAllowList hosts("Maison-PC", {"walk.example", "Pad.Lan."});
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"192.168.1.20:8080", true},
        {"10.0.0.5", true},
        {"[::1]:8080", true},
        {"[fe80::1]", true},
        {"localhost:8080", true},
        {"LOCALHOST.", true},
        {"maison-pc:8080", true},
        {"Maison-PC.local", true},
        {"maison-pc.local.:80", true},
        {"walk.example:8080", true},
        {"pad.lan", true},
        {"evil.example:8080", false},
        {"maison-pc.evil.example", false},
        {"localhost.evil.example", false},
        {"192.168.1.20.nip.io", false},
        {"::1", false},  // IPv6 without brackets is no Host
        {"localhost:80x", false},
        {"[::1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hosts.allows(c.host), c.allowed) << c.host;
}

// isLoopbackName takes a bare name, without port or brackets, which is what hostNameOf returns.
// The whole 127.x.x.x block counts, not just 127.0.0.1.
TEST(HostAllowList, LoopbackNamesAndTheRefusalText) {
    for (const char* name : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "LocalHost."})
        EXPECT_TRUE(isLoopbackName(name)) << name;
    for (const char* name : {"192.168.1.2", "localhost.example", "", "::ffff:10.0.0.1"})
        EXPECT_FALSE(isLoopbackName(name)) << name;
    EXPECT_EQ(hostNameOf("[::1]:8080"), "::1");
    EXPECT_EQ(hostNameOf("pad.lan:8080"), "pad.lan");
    // The message quotes the Host as received, port included, but suggests -host with the name
    // alone, because the allow list holds names without ports.
    EXPECT_EQ(hostRefusalText("evil.example:8080"),
              "Nom d'hôte refusé : « evil.example:8080 ». Ce pont ne répond qu'à ses propres adresses et noms. "
              "Pour l'autoriser, relance le pont avec -host evil.example.");
    // Spaces around a name are trimmed and empty items dropped, so a stray comma adds no empty
    // name to the list.
    EXPECT_EQ(splitHostNames(" a.lan, ,b.example ,"), (std::vector<std::string>{"a.lan", "b.example"}));
}

TEST(RequestOrigin, HostRulesOfHttp11AndAbsoluteTargets) {
    const HostAllowList hosts("Maison-PC", {"pad.lan"});
    struct Case {
        unsigned version;
        std::size_t hostFields;
        const char* target;
        const char* problem;  // nullptr: none
    };
    // HTTP/1.1 needs exactly one Host field; HTTP/1.0 may have none, but two are refused there as
    // well. A target that is a full URL names a host of its own, which must be on the allow list
    // whatever the version or scheme; an empty host in it is refused.
    const Case cases[] = {
        {11, 1, "/api/info", nullptr},
        {10, 0, "/api/info", nullptr},  // HTTP/1.0 has no Host to require
        {11, 0, "/api/info", "400 Bad Request : en-tête Host absent"},
        {11, 2, "/api/info", "400 Bad Request : plusieurs en-têtes Host"},
        {10, 2, "/", "400 Bad Request : plusieurs en-têtes Host"},
        {11, 1, "http://192.168.1.20:8080/api/info", nullptr},
        {11, 1, "http://pad.lan/", nullptr},
        {11, 1, "http://maison-pc.local:8080", nullptr},
        {11, 1, "http://evil.example/api/info", "400 Bad Request : la cible nomme un autre hôte"},
        {11, 1, "http://user@evil.example:8080/", "400 Bad Request : la cible nomme un autre hôte"},
        {11, 1, "http:///api/info", "400 Bad Request : la cible nomme un autre hôte"},
        {10, 0, "https://evil.example", "400 Bad Request : la cible nomme un autre hôte"},
    };
    for (const auto& c : cases) {
        auto problem = hostProblem(c.version, c.hostFields, c.target, hosts);
        // Wrapping the expected text in a string_view compares characters; two const char pointers
        // would be compared by address.
        if (c.problem)
            EXPECT_EQ(problem, std::optional<std::string_view>(c.problem)) << c.target;
        else
            EXPECT_FALSE(problem) << c.target << ": " << *problem;
    }
}

// The headers are read through a callback, so no request is needed here. Each name is offered
// alone, which proves that one is enough; the comparison is exact, so the function must ask with
// these spellings.
TEST(RequestOrigin, AnyForwardingHeaderMeansAProxy) {
    for (std::string_view name : {"Forwarded", "X-Forwarded-For", "X-Real-IP"}) {
        EXPECT_TRUE(cameThroughProxy([&](std::string_view asked) { return asked == name; })) << name;
    }
    EXPECT_FALSE(cameThroughProxy([](std::string_view) { return false; }));
}

// Four places in all and two per peer. A place is held as long as the handle from admit lives, and
// a refusal is an empty handle that takes no place: after two refusals open() is still 4.
TEST(ConnectionLimits, InAllAndPerPeerWithPlacesGivenBack) {
    auto limits = std::make_shared<ConnectionLimits>(4, 2);
    auto a1 = limits->admit("10.0.0.1");
    auto a2 = limits->admit("10.0.0.1");
    EXPECT_TRUE(a1 && a2);
    EXPECT_FALSE(limits->admit("10.0.0.1")) << "a third from the same peer";
    auto b1 = limits->admit("10.0.0.2");
    auto c1 = limits->admit("10.0.0.3");
    EXPECT_TRUE(b1 && c1);
    EXPECT_FALSE(limits->admit("10.0.0.4")) << "over the total";
    EXPECT_EQ(limits->open(), 4u);
    // Frees one place, leaving 3 open. The handle admitted in the next line is a temporary, so its
    // place is free again at the end of that statement. The first peer, still holding a2, can then
    // take its second place, which brings the count back to 4.
    a1.reset();
    EXPECT_TRUE(limits->admit("10.0.0.4")) << "a place given back serves someone else";
    auto again = limits->admit("10.0.0.1");
    EXPECT_TRUE(again);
    EXPECT_EQ(limits->open(), 4u);
}

TEST(ConnectionLimits, TheEndOfABurstIsSaidOnceWhenFewAreLeft) {
    // Connections open at the peak, then how many are left: the burst is over once no more than
    // kQuiet remain of at least kBurst; then once all have gone, it has been said once at most.
    struct Case {
        std::size_t peak;
        std::size_t left;
        int said;
        int saidOnceAllHaveGone;
    } cases[] = {
        {ConnectionLimits::kBurst, ConnectionLimits::kQuiet, 1, 1},
        {ConnectionLimits::kBurst, 0, 1, 1},
        {ConnectionLimits::kBurst, ConnectionLimits::kQuiet + 1, 0, 1},
        {ConnectionLimits::kBurst - 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Declared before limits and held, so it is destroyed after them: the callback writes to
        // it by reference and may run while handles are being released.
        int said = 0;
        // Both limits must stay at or above kBurst, or some admissions would be refused and the
        // peak of a row never reached.
        auto limits = std::make_shared<ConnectionLimits>(100, 100, [&] { ++said; });
        std::vector<std::shared_ptr<void>> held;
        // Every connection has its own peer address, so only the total counts. Dropping a handle
        // gives its place back at once, and the callback runs within that release, which is why
        // said can be checked straight after.
        for (std::size_t i = 0; i < c.peak; ++i) held.push_back(limits->admit("10.0.0." + std::to_string(i)));
        while (held.size() > c.left) held.pop_back();
        EXPECT_EQ(said, c.said) << c.peak << " then " << c.left;
        // Once said, the next burst starts from those left: they alone make none.
        held.clear();
        // In the third row one connection too many was left, so the end of the burst is said only
        // now, as the count passes kQuiet. In the last row the peak was one short of kBurst, so
        // nothing is said at all.
        EXPECT_EQ(said, c.saidOnceAllHaveGone) << c.peak << " then " << c.left << ", then none";
    }
}

}  // namespace
}  // namespace ambla::http

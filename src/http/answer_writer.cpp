#include "http/answer_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ambla::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
// An awaited write hands back its error code as the first tuple element instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTooManyConnections = "Le pont a trop de connexions ouvertes ; réessaie dans un instant.";

// The header laid out by Beast, gathered into one buffer: written as Beast's own sequence it
// costs an iteration over every field for each write attempt.
std::optional<std::string> gatheredHeader(bhttp::response_serializer<bhttp::buffer_body>& serializer) {
    std::string header;
    // Split stops the serializer at the blank line, so no body bytes can slip into the string.
    serializer.split(true);
    beast::error_code ec;
    while (!ec && !serializer.is_header_done()) {
        serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
            for (auto piece : beast::buffers_range_ref(buffers))
                header.append(static_cast<const char*>(piece.data()), piece.size());
            // next offers the same bytes again until they are consumed; without this the loop
            // would not end.
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    if (ec) return std::nullopt;
    return header;
}

// Header and body in one gathered write: first what the socket takes at once, then, if it
// took less, the rest with a wait. Most answers fit the socket's room whole, and then cost no
// wait, no completion to run and no turn of the pool. A socket that is not non-blocking (the
// listener makes every one so) only takes the wait.
asio::awaitable<bool> writeGathered(beast::tcp_stream& stream, const std::array<asio::const_buffer, 2>& pieces) {
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
    auto& socket = stream.socket();
    if (socket.non_blocking()) {
        beast::error_code ec;
        while (beast::buffer_bytes(rest) > 0 && !ec) rest.consume(socket.write_some(rest, ec));
        if (ec && ec != asio::error::would_block) co_return false;
        if (beast::buffer_bytes(rest) == 0) co_return true;
    }
    auto [written, n] = co_await asio::async_write(stream, rest, kTuple);
    co_return !written;
}

// HTTP ends these answers at the blank line; a body would be read as the start of the next answer
// on a kept connection.
bool bodyAllowed(int status) {
    return status != 304 && status != 204 && !(status >= 100 && status < 200);
}

// The message Beast lays out for `answer`, without its body.
bhttp::response<bhttp::buffer_body> headerOf(const Response& answer, bool keepAlive, unsigned version) {
    bhttp::response<bhttp::buffer_body> message{static_cast<bhttp::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) message.insert(name, value);
    if (bodyAllowed(answer.status)) message.content_length(answer.contentLength());
    message.keep_alive(keepAlive);
    message.body().data = nullptr;
    message.body().more = false;
    return message;
}

}  // namespace

std::optional<std::string> headerBytes(const Response& answer, bool keepAlive, unsigned version) {
    auto message = headerOf(answer, keepAlive, version);
    bhttp::response_serializer<bhttp::buffer_body> serializer{message};
    return gatheredHeader(serializer);
}

asio::awaitable<bool> writePrepared(beast::tcp_stream& stream, std::string_view header, std::string_view body) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(header.data(), header.size()),
                                                   asio::buffer(body.data(), body.size())};
    co_return co_await writeGathered(stream, pieces);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string_view text, unsigned version) {
    const Request none;
    const Response answer = plainError(status, text);
    co_await writeAnswer(stream, none, answer, false, version);
}

asio::awaitable<bool> writeAnswer(beast::tcp_stream& stream, const Request& request, const Response& answer,
                                  bool keepAlive, unsigned version) {
    const bool head = request.method == "HEAD";

    auto message = headerOf(answer, keepAlive, version);
    bhttp::response_serializer<bhttp::buffer_body> serializer{message};
    // The header first, then the body in pieces: memory at once, files in chunks.
    if (head || !bodyAllowed(answer.status)) {
        auto [ec, n] = co_await bhttp::async_write(stream, serializer, kTuple);
        co_return !ec;
    }
    if (!answer.file) {
        std::optional<std::string> header = gatheredHeader(serializer);
        if (!header) co_return false;
        std::string_view body = answer.bodyView();
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(*header), asio::buffer(body.data(), body.size())};
        co_return co_await writeGathered(stream, pieces);
    }

    std::ifstream file(*answer.file, std::ios::binary);
    if (!file) co_return false;  // vanished since it was checked: nothing better than closing
    file.seekg(static_cast<std::streamoff>(answer.fileOffset));
    std::vector<char> chunk(64 * 1024);
    std::uint64_t left = answer.fileLength;
    {
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTuple);
        if (ec) co_return false;
    }
    while (left > 0) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
        file.read(chunk.data(), want);
        std::streamsize got = file.gcount();
        if (got <= 0) co_return false;
        left -= static_cast<std::uint64_t>(got);
        message.body().data = chunk.data();
        message.body().size = static_cast<std::size_t>(got);
        message.body().more = left > 0;
        auto [ec, n] = co_await bhttp::async_write(stream, serializer, kTuple);
        if (ec && ec != bhttp::error::need_buffer) co_return false;
    }
    co_return true;
}

asio::awaitable<void> refuseBusy(beast::tcp_stream& stream, unsigned version) {
    co_await refuse(stream, 503, kTooManyConnections, version);
}

}  // namespace ambla::http

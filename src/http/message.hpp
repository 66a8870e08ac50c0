// Requests and answers as the handlers see them, independent of the HTTP library, so that
// handlers are plain functions that tests call directly. The server converts both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambla::http {

struct Request {
    std::string method;
    std::string path;   // decoded path
    std::string query;  // raw query, without "?"
    std::vector<std::pair<std::string, std::string>> headers;

    // First header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;

    // The body: bytes held in memory, or a part of a file on disk that the server streams.
    std::string body;
    std::string_view borrowedBody;  // used instead of body when not empty (embedded files)
    std::optional<std::filesystem::path> file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;

    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    std::optional<std::string_view> header(std::string_view name) const;
    std::string_view bodyView() const { return borrowedBody.empty() ? std::string_view(body) : borrowedBody; }
    std::uint64_t contentLength() const { return file ? fileLength : bodyView().size(); }
};

// The plain-text error answer: the text and a line feed, with nosniff.
Response plainError(int status, std::string_view text);
Response notFound();

}  // namespace ambla::http

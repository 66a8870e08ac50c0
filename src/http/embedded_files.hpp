// The page files compiled into the executable, and the read-only tree the static handler
// serves from (the embedded files, or a test's own).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ambla::http {

struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

// Generated at build time from web/.
std::span<const EmbeddedFile> embeddedWebFiles();

class FileTree {
public:
    FileTree() = default;
    explicit FileTree(std::span<const EmbeddedFile> files);
    // Files of a test: name to content (the tree keeps its own copy).
    explicit FileTree(const std::map<std::string, std::string>& files);

    // Exact, case-sensitive names; folders are not files.
    std::optional<std::string_view> read(std::string_view name) const;
    std::size_t size() const { return files_.size(); }

private:
    std::map<std::string, std::string, std::less<>> owned_;
    std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace ambla::http

// The page files compiled into the executable, and the read-only tree the static handler
// serves from (the embedded files, or a test's own).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambla::http {

struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
    const unsigned char* gzipData;  // the same file compressed at build time, or nullptr
    std::size_t gzipSize;
};

// One file of a tree, in each form the server may send, with a strong entity tag for each
// (drawn from the bytes, so that a rebuilt but unchanged file keeps its tag).
struct TreeFile {
    std::string_view bytes;
    std::string_view gzip;  // empty when the file is sent as it is only
    std::string etag;
    std::string gzipEtag;
};

// Generated at build time from web/.
std::span<const EmbeddedFile> embeddedWebFiles();

class FileTree {
public:
    FileTree() = default;
    explicit FileTree(std::span<const EmbeddedFile> files);
    // Files of a test: name to content, and name to a compressed form for some (the tree keeps
    // its own copy).
    explicit FileTree(const std::map<std::string, std::string>& files,
                      const std::map<std::string, std::string>& gzipped = {});

    // Exact, case-sensitive names; folders are not files.
    const TreeFile* find(std::string_view name) const;
    std::optional<std::string_view> read(std::string_view name) const;
    std::size_t size() const { return files_.size(); }
    // Every file's name, in order.
    std::vector<std::string_view> names() const;

private:
    void add(std::string_view name, std::string_view bytes, std::string_view gzip);

    std::map<std::string, std::string, std::less<>> owned_;
    std::map<std::string, std::string, std::less<>> ownedGzip_;
    std::map<std::string, TreeFile, std::less<>> files_;
};

}  // namespace ambla::http

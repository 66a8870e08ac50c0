/*
 * Builds an in-memory table from file name to content, with an optional gzip form and a quoted
 * hash tag for each form. Both constructors fill it through add, and lookups afterwards hash
 * nothing. The table holds views: the bytes passed as arrays must outlive the tree, while a tree
 * built from strings points into its own maps.
 */
#include "http/embedded_files.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace ambla::http {
namespace {

// FNV-1a over the bytes, 64 bits: a validator, not a defence (the files are the bridge's own).
std::string entityTag(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Starts as eighteen quotes; the loop overwrites the middle sixteen with hex digits, highest
    // first, which leaves the pair of quotes an entity tag needs.
    std::string tag(18, '"');
    for (int i = 0; i < 16; ++i) tag[1 + i] = hexDigit(static_cast<unsigned>(hash >> (60 - 4 * i)));
    return tag;
}

}  // namespace

FileTree::FileTree(std::span<const EmbeddedFile> files) {
    for (const auto& f : files) {
        std::string_view gzip;
        if (f.gzipData) gzip = std::string_view(reinterpret_cast<const char*>(f.gzipData), f.gzipSize);
        add(f.name, std::string_view(reinterpret_cast<const char*>(f.data), f.size), gzip);
    }
}

FileTree::FileTree(const std::map<std::string, std::string>& files, const std::map<std::string, std::string>& gzipped) {
    // Copied first because the views taken below must point into these maps, not into arguments
    // that may be gone after construction.
    owned_.insert(files.begin(), files.end());
    ownedGzip_.insert(gzipped.begin(), gzipped.end());
    for (const auto& [name, content] : owned_) {
        auto gzip = ownedGzip_.find(name);
        add(name, content, gzip == ownedGzip_.end() ? std::string_view() : std::string_view(gzip->second));
    }
}

void FileTree::add(std::string_view name, std::string_view bytes, std::string_view gzip) {
    TreeFile file{bytes, gzip, entityTag(bytes), gzip.empty() ? std::string() : entityTag(gzip)};
    // A name already present keeps its first entry: emplace does not replace.
    files_.emplace(std::string(name), std::move(file));
}

const TreeFile* FileTree::find(std::string_view name) const {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> FileTree::names() const {
    std::vector<std::string_view> names;
    names.reserve(files_.size());
    for (const auto& [name, file] : files_) names.emplace_back(name);
    return names;
}

std::optional<std::string_view> FileTree::read(std::string_view name) const {
    const TreeFile* file = find(name);
    if (!file) return std::nullopt;
    return file->bytes;
}

}  // namespace ambla::http

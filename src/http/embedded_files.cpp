#include "http/embedded_files.hpp"

namespace ambla::http {

FileTree::FileTree(std::span<const EmbeddedFile> files) {
    for (const auto& f : files) {
        files_.emplace(f.name, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
    }
}

FileTree::FileTree(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) owned_.emplace(name, content);
    for (const auto& [name, content] : owned_) files_.emplace(name, std::string_view(content));
}

std::optional<std::string_view> FileTree::read(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

}  // namespace ambla::http

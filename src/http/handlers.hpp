// The three HTTP answers of the bridge besides /ws: the page files, /api/info and the
// download of the running executable; and the router that picks one for a path.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "ble/link.hpp"
#include "http/embedded_files.hpp"
#include "http/message.hpp"

namespace ambla::http {

Response serveStatic(const FileTree& tree, const Request& request);
// `walk`: the walk in progress as /api/info shows it (null when none).
Response serveInfo(ble::LinkControl& link, const Request& request, const boost::json::value& walk = nullptr);

struct SelfDownload {
    std::function<std::optional<std::filesystem::path>()> executablePath;
    std::string downloadName;  // "ambla" on Linux, "ambla.exe" on Windows
};
Response serveSelf(const SelfDownload& self, const Request& request);

enum class Route { info, websocket, self, files };

// The clean form of a path: no "." or ".." elements, no repeated slashes; a trailing slash kept.
std::string cleanPath(std::string_view path);
Route routeFor(std::string_view path);
// 301 to the clean path with the query carried over, or nothing when the path is clean.
std::optional<Response> redirectToCleanPath(const Request& request);

}  // namespace ambla::http

// The bridge's pairing code on disk: read at start, made once from the system's secure random
// source, kept owner-only in the person's configuration folder. Called once by the entry.
#pragma once

#include <filesystem>
#include <string>

#include "common/expected.hpp"

namespace ambla::app {

// The file that holds the code, in the configuration folder.
inline constexpr const char* kPairingFileName = "pairing-code";

// The code kept in `folder`, or a new one written there when there is none, when the file
// does not hold a code, or when `renew` asks for a new one. Errors in French.
Expected<std::string> loadPairingCode(const std::filesystem::path& folder, bool renew);

}  // namespace ambla::app

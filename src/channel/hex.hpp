// Treadmill bytes as they travel in "data": two lower-case hex digits per byte, single spaces.
// Used by the notification relay (hexString) and by the sessions' write messages (parseHex).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace ambla {

std::string hexString(std::span<const std::uint8_t> bytes);

// Pairs every hex digit of the text, skipping anything else; never returns no bytes.
Expected<std::vector<std::uint8_t>> parseHex(std::string_view text);

}  // namespace ambla

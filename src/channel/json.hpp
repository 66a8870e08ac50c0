// JSON as it travels to and from browsers: the encoder with its exact escaping rules,
// the outgoing messages, the /api/info document and the decoding of incoming messages.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ble/link.hpp"
#include "ble/transports.hpp"
#include "common/expected.hpp"

namespace ambla {

// A message to browsers. Empty texts are left out; ble only when attached.
struct OutMsg {
    std::string Type;
    std::optional<ble::BleState> Ble;
    std::string Data;
    std::string Level;
    std::string Message;
};

// A message from a browser; every member empty when absent.
struct InMsg {
    std::string Type;
    std::string Data;
    std::string Name;
};

// Appends text as a JSON string literal: "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, control characters escaped.
void appendJsonString(std::string& out, std::string_view text);

std::string encodeOutMsg(const OutMsg& message);

// The /api/info document: members sorted by key, followed by one line feed.
std::string encodeInfoDocument(const ble::BleState& state, std::span<const ble::Transport> transports,
                               std::string_view version, std::string_view platform,
                               std::string_view walkJson = "null");

// Member names match without regard to case; the later of repeated members wins;
// anything that is not an object of texts (or null) is an error.
Expected<InMsg> decodeInMsg(std::string_view text);

}  // namespace ambla

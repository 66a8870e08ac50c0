/*
 * Writes JSON by appending to a string and reads browser messages through Boost.JSON's event
 * parser. Both encoders build on appendMember and appendBleState, which pass their texts through
 * appendJsonString, so escaping is decided in one place; walkJson alone is pasted in unescaped. In
 * the other direction decodeInMsg drives a parser whose InMsgHandler carries the depth, the
 * pending member and a rejection flag from event to event, then moves the filled InMsg out.
 */
#include "channel/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstdint>
#include <utility>

#include "common/text.hpp"

namespace ambla {
namespace {


// Writes exactly four digits, so it suits codes up to 0xFFFF; a larger one would need a surrogate
// pair. The shifted values go unmasked to hexDigit, which has to use their low four bits alone.
void appendUnicodeEscape(std::string& out, std::uint32_t code) {
    out += "\\u";
    out += hexDigit(code >> 12);
    out += hexDigit(code >> 8);
    out += hexDigit(code >> 4);
    out += hexDigit(code);
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t minimum;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF. A
    // stray continuation byte (0x80 to 0xBF) also ends in the final return 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid; the check must precede the loop, which
    // reads up to text[i + length - 1].
    if (i + length > text.size()) return 0;
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 80
    // A8 starts with 0x2, becomes 0x80, then 0x2028.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // The lead ranges alone let some bad forms through: E0 80 80 falls below the minimum, ED A0 80
    // is the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void appendBool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

// Pass `first` for the member right after an opening brace, otherwise the object starts with a
// comma.
void appendMember(std::string& out, std::string_view key, std::string_view value, bool first = false) {
    if (!first) out += ',';
    appendJsonString(out, key);
    out += ':';
    appendJsonString(out, value);
}

// Empty texts are written as "" here, so the object has the same members whatever the state.
// "available" comes first by hand, which lets the others rely on the default comma.
void appendBleState(std::string& out, const ble::BleState& state) {
    out += "{\"available\":";
    appendBool(out, state.Available);
    appendMember(out, "status", state.Status);
    appendMember(out, "device", state.Device);
    appendMember(out, "address", state.Address);
    appendMember(out, "transport", state.Transport);
    appendMember(out, "service", state.Service);
    appendMember(out, "notify", state.Notify);
    appendMember(out, "write", state.Write);
    appendMember(out, "error", state.Error);
    out += '}';
}

// Walks the parser's events and fills an InMsg the way a lenient, case-insensitive
// record decoder does: unknown members of any shape are skipped, known ones must be text.
class InMsgHandler {
public:
    // basic_parser takes these limits from its handler; the largest size_t leaves the size of the
    // input as the practical bound.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    InMsg message;
    // Tells a value of the wrong kind from malformed JSON, since reject() reports both through the
    // same kind of error code.
    bool wrongKind = false;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    // The nested check has to run before the depth goes up, because it recognises a member's value
    // by depth 1.
    bool on_object_begin(boost::system::error_code& ec) {
        if (depth_ == 0)
            sawObject_ = true;
        else if (!enterNested(ec))
            return false;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (depth_ == 0) return reject(ec);
        if (!enterNested(ec)) return false;
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }

    // A long or escaped key may arrive in pieces, so they are gathered until on_key brings the
    // last one. Keys of nested objects are ignored: {"x":{"type":"a"}} sets nothing.
    bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
        if (depth_ == 1) key_ += part;
        return true;
    }
    bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
        if (depth_ == 1) {
            key_ += part;
            // An unknown key gives null here, and its value is then skipped by the handlers below.
            target_ = fieldFor(key_);
            key_.clear();
        }
        return true;
    }

    bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
        if (depth_ == 1 && target_) value_ += part;
        return true;
    }
    bool on_string(std::string_view part, std::size_t, boost::system::error_code& ec) {
        if (depth_ == 0) return reject(ec);
        if (depth_ == 1 && target_) {
            value_ += part;
            *target_ = std::move(value_);
            // A moved-from string has an unspecified value, so it is emptied before the next
            // member appends to it.
            value_.clear();
            target_ = nullptr;
        }
        return true;
    }

    // The digits don't matter; the completed number is judged by scalar().
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_double(double, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }
    // Unlike the other scalars, null is accepted at the top level too, which yields an InMsg with
    // empty texts. {"type":"a","type":null} keeps "a".
    bool on_null(boost::system::error_code&) {
        // A null leaves the member as it was.
        if (depth_ == 1) target_ = nullptr;
        return true;
    }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

private:
    // The result points into `message`, so it holds only while this handler stays in place.
    std::string* fieldFor(std::string_view key) {
        auto same = [&](std::string_view name) { return equalFoldAscii(key, name); };
        if (same("type")) return &message.Type;
        if (same("data")) return &message.Data;
        if (same("name")) return &message.Name;
        return nullptr;
    }
    // An object or array as the value of a known member is the wrong kind.
    bool enterNested(boost::system::error_code& ec) {
        if (depth_ == 1 && target_) return reject(ec);
        return true;
    }
    bool scalar(boost::system::error_code& ec) {
        if (depth_ == 0) return reject(ec);
        if (depth_ == 1 && target_) return reject(ec);
        return true;
    }
    // Setting ec and returning false together is how a basic_parser handler stops the parse.
    bool reject(boost::system::error_code& ec) {
        wrongKind = true;
        ec = boost::json::error::syntax;
        return false;
    }

    // Open objects and arrays around the current event. As a top-level array is rejected, 1 means
    // directly inside the message object.
    int depth_ = 0;
    bool sawObject_ = false;
    std::string key_;
    std::string value_;
    // Non-null only between a known key and its value: a text or null clears it, and other kinds
    // end the parse.
    std::string* target_ = nullptr;
};

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                // Escaped so that the text is safe inside an HTML page.
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, c);
                    break;
                default:
                    // Control characters without a short form are escaped; 0x7F is not below 0x20
                    // and passes unchanged.
                    if (c < 0x20)
                        appendUnicodeEscape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t length = validSequenceLength(text, i);
        if (length == 0) {
            appendUnicodeEscape(out, 0xFFFD);
            // Moves one byte, not a whole sequence, so valid text right after a bad byte is kept.
            // ED A0 80 becomes three U+FFFD.
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source.
        if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
            // The 0xFE mask admits the third bytes 0xA8 and 0xA9, so the offset is 0 or 1: E2 80
            // A9 gives U+2029.
            appendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) - 0xA8));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

// "type" is written even when empty, so the members after it can each start with a comma.
std::string encodeOutMsg(const OutMsg& message) {
    std::string out;
    out.reserve(64 + message.Data.size());
    out += '{';
    appendMember(out, "type", message.Type, true);
    if (message.Ble) {
        out += ",\"ble\":";
        appendBleState(out, *message.Ble);
    }
    if (!message.Data.empty()) appendMember(out, "data", message.Data);
    if (!message.Level.empty()) appendMember(out, "level", message.Level);
    if (!message.Message.empty()) appendMember(out, "message", message.Message);
    out += '}';
    return out;
}

// The sorted order comes from the order of these statements; a new member has to be inserted at
// its alphabetical place.
std::string encodeInfoDocument(const ble::BleState& state, std::span<const ble::Transport> transports,
                               std::string_view version, std::string_view platform, std::string_view walkJson) {
    std::string out;
    out += '{';
    appendMember(out, "app", "ambla", true);
    out += ",\"ble\":";
    appendBleState(out, state);
    out += ",\"bridge\":true";
    appendMember(out, "platform", platform);
    out += ",\"transports\":[";
    for (std::size_t i = 0; i < transports.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, transports[i].ID);
    }
    out += ']';
    appendMember(out, "version", version);
    // The walk in progress, already JSON (null when none).
    out += ",\"walk\":";
    // Neither checked nor escaped: an empty view would leave "walk" without a value and break the
    // whole document.
    out += walkJson;
    out += "}\n";
    return out;
}

Expected<InMsg> decodeInMsg(std::string_view text) {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;  // browsers never send it, but it is no reason to drop a message
    boost::json::basic_parser<InMsgHandler> parser(options);
    boost::system::error_code ec;
    // The first argument says that no more input follows, so a truncated message is an error
    // instead of a pause. write_some may stop after a complete value, which is why the rest is
    // examined separately.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && text.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return Error{"message JSON illisible"};  // something after the value
    }
    if (ec) return Error{parser.handler().wrongKind ? "message de type inattendu" : "message JSON illisible"};
    // The parser is local and finished, so its texts can be moved out rather than copied.
    return std::move(parser.handler().message);
}

}  // namespace ambla

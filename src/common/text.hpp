// Small text helpers shared by every unit that reads or writes protocol text: ASCII case
// folding, hex digits both ways, the name filter's upper-casing and the two trimmers. No unit
// keeps its own copy of these.
#pragma once

#include <string>
#include <string_view>

namespace ambla {

// Upper case for ASCII and the Latin-1 letters; other characters are kept as they are.
std::string upperCase(std::string_view text);
// The ASCII helpers are inline: the BLE backends use them without linking the core.
constexpr char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
inline std::string lowerCaseAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}
// Equal once ASCII letters are folded to one case (header names, tokens, host names, UUIDs).
constexpr bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}
// The value of one hexadecimal digit of either case, or -1.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The hexadecimal digit of the low four bits of value, in lower or upper case.
constexpr char hexDigit(unsigned value, bool upper = false) {
    return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xF];
}
// Strips leading and trailing white space (ASCII blanks, NEL and no-break space): for text a
// person typed (names, options).
std::string_view trimSpace(std::string_view text);
// Strips leading and trailing spaces and tabs only: the optional white space around HTTP and
// WebSocket header values and their list items.
constexpr std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}
// The text as a log line may show it: well-formed UTF-8 kept, every byte that is not part of
// it and every control character written as \xNN, so that what a peer sent can neither break
// the journal's encoding nor forge a line of its own.
std::string escapeForLog(std::string_view text);

}  // namespace ambla

// Small text helpers shared by the name filter and the option handling.
#pragma once

#include <string>
#include <string_view>

namespace ambla {

// Upper case for ASCII and the Latin-1 letters; other characters are kept as they are.
std::string upperCase(std::string_view text);
std::string lowerCaseAscii(std::string_view text);
// Strips leading and trailing white space (ASCII blanks, NEL and no-break space).
std::string_view trimSpace(std::string_view text);

}  // namespace ambla

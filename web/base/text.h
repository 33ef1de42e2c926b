// The text checks and conversions kelto_web makes in several places: header
// names and host names in lower case, and names the tools or the file
// system are given without control characters.
//
//   lowerCase("X-Kelto-Client")       -> "x-kelto-client" (ASCII letters only)
//   hasControlCharacter("Left Bar")   -> false
//   hasControlCharacter("a\nb")       -> true;  hasControlCharacter("a\x7f") -> true
//   hasControlCharacter("R\xc3\xb6ntgen") -> false (UTF-8 is not control)
#ifndef KELTO_WEB_BASE_TEXT_H
#define KELTO_WEB_BASE_TEXT_H

#include <string>

namespace kelto::web {

// `text` with the ASCII letters A to Z made a to z; every other byte kept.
std::string lowerCase(std::string text);

// Whether `text` holds a byte below 0x20 (tab and line ends included) or
// 0x7F (DEL).
bool hasControlCharacter(const std::string& text);

}  // namespace kelto::web

#endif

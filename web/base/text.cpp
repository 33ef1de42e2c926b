/*
 * Byte-wise ASCII checks and conversions on std::string, with no locale involved.
 */
#include "base/text.h"

#include <algorithm>

namespace kelto::web {

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool hasControlCharacter(const std::string& text) {
    // Taking unsigned char keeps UTF-8 bytes (0x80 and up) above 0x20, so they are not counted.
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

}  // namespace kelto::web

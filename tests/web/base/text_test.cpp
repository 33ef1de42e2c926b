// The text helpers every layer of kelto_web shares.
#include "base/text.h"

#include <gtest/gtest.h>

namespace kelto::web {
namespace {

TEST(WebText, LowerCaseChangesAsciiLettersOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"X-Kelto-Client", "x-kelto-client"},
        {"LOCALHOST:5809", "localhost:5809"},
        {"[::1]", "[::1]"},
        {"", ""},
        {"\xc3\x96l", "\xc3\x96l"},  // "Öl": UTF-8 bytes stay as they are
        {"@[`{", "@[`{"},            // the neighbours of A-Z and a-z
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(lowerCase(text), lower) << text;
}

TEST(WebText, ControlCharactersAreTheBytesBelowSpaceAndDel) {
    const std::pair<std::string, bool> cases[] = {
        {"Left Bar", false}, {"", false},         {"R\xc3\xb6ntgen", false},       {" ~", false},
        {"a\nb", true},      {"tab\there", true}, {std::string("nul\0", 4), true}, {"\x1f", true},
        {"del\x7f", true},
    };
    for (const auto& [text, control] : cases) EXPECT_EQ(hasControlCharacter(text), control) << text;
}

}  // namespace
}  // namespace kelto::web

// JSON as text: every document can be written whatever bytes its strings
// hold, and the documents that must be exact say when they cannot be.
#include "base/json_text.h"

#include <gtest/gtest.h>

namespace kelto::web {
namespace {

using nlohmann::json;

TEST(WebJsonText, TextThatIsNotUtf8IsWrittenAsReplacementCharacters) {
    const struct {
        std::string text;
        bool utf8;
        const char* written;  // the string as jsonText writes it, quotes included
    } cases[] = {
        {"front.hex", true, "\"front.hex\""},
        {"R\xc3\xb6ntgen", true, "\"R\xc3\xb6ntgen\""},
        {"\xf0\x9f\x94\xa7", true, "\"\xf0\x9f\x94\xa7\""},   // U+1F527, four bytes
        {"a\xff.hex", false, "\"a\xef\xbf\xbd.hex\""},        // a byte no UTF-8 has
        {"\xc3", false, "\"\xef\xbf\xbd\""},                  // a sequence cut short
        {"\xc0\xaf", false, "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // an overlong '/'
        {"\xed\xa0\x80", false, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
        {std::string("nul\0", 4), true, "\"nul\\u0000\""},
    };
    for (const auto& c : cases) {
        const json doc = {{"file", c.text}};
        EXPECT_EQ(isUtf8(c.text), c.utf8) << c.text;
        EXPECT_EQ(jsonText(doc), std::string("{\"file\":") + c.written + "}") << c.text;
        EXPECT_EQ(exactJsonText(doc).has_value(), c.utf8) << c.text;
        EXPECT_NO_THROW(json::parse(jsonText(doc))) << c.text;  // written text is UTF-8
    }
}

TEST(WebJsonText, AnExactDocumentIsTheLibrarysOwnText) {
    const json doc = {{"argv", {"/opt/kelto/bin/kelto_lumabar", "3", "firmware"}},
                      {"limit_ms", 10470},
                      {"batch", false}};
    EXPECT_EQ(exactJsonText(doc), doc.dump());
    EXPECT_EQ(jsonText(doc), doc.dump());
    EXPECT_EQ(exactJsonText({{"argv", {"/opt/k\xe9lto/bin"}}}), std::nullopt);  // Latin-1 path
}

}  // namespace
}  // namespace kelto::web

// The request and response kelto_web's handlers see: headers by any letter
// case, and documents sent as valid UTF-8 whatever a tool printed.
#include "http/message.h"

#include <gtest/gtest.h>

namespace kelto::web {
namespace {

using nlohmann::json;

TEST(WebToText, InvalidUtf8FromAToolIsReplaced) {
    json doc = {{"stdout", std::string("a\xff") + "b"}};
    EXPECT_EQ(toText(doc),
              "{\"stdout\":\"a\xef\xbf\xbd"
              "b\"}");
}

TEST(WebMessage, HeadersAreFoundInAnyLetterCase) {
    HttpRequest rq;
    rq.headers["x-kelto-client"] = "page";
    EXPECT_EQ(rq.header("X-Kelto-Client"), "page");
    EXPECT_EQ(rq.header("x-kelto-client"), "page");
    EXPECT_EQ(rq.header("Origin"), "");
    HttpResponse refused = errorResponse(409, "lumabar 3 is busy");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json::parse(refused.body), json({{"error", "lumabar 3 is busy"}}));
}

}  // namespace
}  // namespace kelto::web

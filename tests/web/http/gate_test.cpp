// Who may use the server: the Host allowlist, the page's header, Origin and
// Sec-Fetch-Site, the token as a program sends it; the body's type and its
// nesting; which address counts as loopback. The token file and the page's
// sessions: access_test.cpp.
#include "http/gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "http/json_body.h"
#include "http/listen.h"

namespace kelto::web {
namespace {

// Port 5809, the server's four names, and anyInterface false.
const GateConfig LOCAL{5809, {"127.0.0.1", "localhost", "[::1]", "roborio-1234-frc.local"}, false};

// localAddress is the address the connection came in on; the any-interface case compares Host
// against it.
HttpRequest request(std::map<std::string, std::string> headers, std::string local = "127.0.0.1") {
    HttpRequest rq;
    rq.method = "POST";
    rq.path = "/api/lumabar/3/name";
    rq.headers = std::move(headers);
    rq.localAddress = std::move(local);
    return rq;
}

TEST(WebGate, HostMustBeOneOfTheServersNamesWithItsPort) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:5809", true},
        {"LOCALHOST:5809", true},
        {"[::1]:5809", true},
        {"roborio-1234-frc.local:5809", true},
        {"127.0.0.1:5810", false},
        {"127.0.0.1", false},
        {"attacker.example:5809", false},
        {"", false},
        {"127.0.0.2:5809", false},
        {"localhost.attacker.example:5809", false},
        {"[::1]", false},
        {"127.0.0.1:5809:5809", false},
    };
    // The port must match exactly, a name must equal a listed one rather than begin with it, and a
    // second port is refused; each refusal is a 421.
    for (const auto& [host, allowed] : cases) {
        auto refused = checkHost(LOCAL, request({{"host", host}}));
        EXPECT_EQ(!refused, allowed) << host;
        EXPECT_EQ(refused ? refused->status : 421, 421) << host;
    }
}

TEST(WebGate, EveryInterfaceLetsInTheAddressTheConnectionCameIn) {
    GateConfig any = LOCAL;
    any.anyInterface = true;
    // With anyInterface, a Host naming the local address the connection came in on is allowed, and
    // the bracketed IPv6 form matches the bare local address. Another address on the same network
    // is refused.
    EXPECT_FALSE(checkHost(any, request({{"host", "10.12.34.2:5809"}}, "10.12.34.2")));
    EXPECT_TRUE(checkHost(any, request({{"host", "10.12.34.9:5809"}}, "10.12.34.2")));
    EXPECT_FALSE(checkHost(any, request({{"host", "[fe80::1]:5809"}}, "fe80::1")));
    // Without anyInterface, the local address is not added to the names.
    EXPECT_TRUE(checkHost(LOCAL, request({{"host", "10.12.34.2:5809"}}, "10.12.34.2")));
}

TEST(WebGate, PortEightyMayBeLeftOut) {
    GateConfig eighty = LOCAL;
    eighty.port = 80;
    // For port 80, Host may be written with or without the port.
    EXPECT_FALSE(checkHost(eighty, request({{"host", "localhost"}})));
    EXPECT_FALSE(checkHost(eighty, request({{"host", "localhost:80"}})));
}

TEST(WebGate, ApiRequestsMustComeFromThePage) {
    const std::string host = "127.0.0.1:5809";
    struct Case {
        std::map<std::string, std::string> headers;
        int status;  // 0: admitted
    };
    const Case cases[] = {
        {{{"host", host}, {"x-kelto-client", "page"}}, 0},
        {{{"host", host}}, 403},
        {{{"host", host}, {"x-kelto-client", ""}}, 403},
        {{{"host", host}, {"x-kelto-client", "p"}, {"origin", "http://127.0.0.1:5809"}}, 0},
        {{{"host", host}, {"x-kelto-client", "p"}, {"origin", "http://127.0.0.2:5809"}}, 403},
        {{{"host", host}, {"x-kelto-client", "p"}, {"origin", "null"}}, 403},
        {{{"host", host}, {"x-kelto-client", "p"}, {"origin", "https://127.0.0.1:5809"}}, 403},
        {{{"host", host}, {"x-kelto-client", "p"}, {"sec-fetch-site", "same-origin"}}, 0},
        {{{"host", host}, {"x-kelto-client", "p"}, {"sec-fetch-site", "cross-site"}}, 403},
        {{{"host", host}, {"x-kelto-client", "p"}, {"sec-fetch-site", "same-site"}}, 403},
    };
    for (const Case& c : cases) {
        auto refused = checkApi(LOCAL, request(c.headers));
        EXPECT_EQ(refused ? refused->status : 0, c.status) << testing::PrintToString(c.headers);
    }
    // The refusal for a missing header names X-Kelto-Client, so a caller knows what to send.
    EXPECT_NE(checkApi(LOCAL, request({{"host", host}}))->error.find("X-Kelto-Client"),
              std::string::npos);
}

// The token a program sends, as Authorization: Bearer only: a cookie never
// carries it (the page's cookie holds a session, access.h).
TEST(WebGate, TheTokenOfARequestIsItsBearerToken) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"authorization", "Bearer " + token}}, token},
        {{{"authorization", "bearer " + token}}, token},
        {{{"authorization", "BEARER " + token}}, token},
        {{{"authorization", "Basic " + token}}, ""},
        {{{"authorization", "Bearer "}}, ""},
        {{{"cookie", "kelto_token=" + token}}, ""},
        {{}, ""},
    };
    // The scheme matches in any case; an empty Bearer value or any other scheme gives "".
    for (const auto& [headers, want] : cases)
        EXPECT_EQ(requestToken(request(headers)), want) << testing::PrintToString(headers);
    const HttpRequest rq = request({{"cookie", "a=b; kelto_session=5f0c; xkelto_session=1"}});
    // Names match whole: xkelto_session does not stand for kelto_session, and the suffix "session"
    // finds nothing.
    EXPECT_EQ(requestCookie(rq, "kelto_session"), "5f0c");
    EXPECT_EQ(requestCookie(rq, "a"), "b");
    EXPECT_EQ(requestCookie(rq, "session"), "");
}

TEST(WebGate, A429SaysWhenToTryAgain) {
    const HttpResponse res = refusalResponse(Refusal{429, "too many wrong tokens", 7});
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, R"({"error":"too many wrong tokens"})");
    // Retry-After is the only header here, and a refusal without retry seconds adds none.
    ASSERT_EQ(res.headers.size(), 1u);
    EXPECT_EQ(res.headers[0], std::make_pair(std::string("Retry-After"), std::string("7")));
    EXPECT_TRUE(refusalResponse(Refusal{401, "no"}).headers.empty());
}

TEST(WebGate, BodyTypeIsTheOneTheRequestNeeds) {
    auto typed = [](const char* type) { return request({{"content-type", type}}); };
    EXPECT_FALSE(checkBodyType(typed("application/json"), "application/json"));
    // The media type compares case-insensitively, and parameters after ';' are ignored.
    EXPECT_FALSE(checkBodyType(typed("Application/JSON; charset=utf-8"), "application/json"));
    EXPECT_TRUE(checkBodyType(typed("text/plain"), "application/json"));
    EXPECT_TRUE(checkBodyType(typed("application/x-www-form-urlencoded"), "application/json"));
    // A request with no Content-Type is refused.
    EXPECT_TRUE(checkBodyType(request({}), "application/json"));
    EXPECT_FALSE(checkBodyType(typed("multipart/form-data; boundary=x"), "multipart/form-data"));
    EXPECT_TRUE(checkBodyType(typed("application/json"), "multipart/form-data"));
}

TEST(WebJsonBody, NestingAndSizeAreBoundedAndNeverQuoted) {
    std::string error;
    EXPECT_TRUE(parseJsonBody(R"({"value":[1,[2]],"s":"[[[[["})", error));
    const std::string deep =
        "{\"seconds\":" + std::string(8000, '[') + std::string(8000, ']') + "}";
    EXPECT_FALSE(parseJsonBody(deep, error));
    EXPECT_EQ(error, "the request body nests deeper than 32 levels");
    // One byte over MAX_JSON_BODY_BYTES is refused even though the body is only spaces.
    EXPECT_FALSE(parseJsonBody(std::string(MAX_JSON_BODY_BYTES + 1, ' '), error));
    EXPECT_FALSE(parseJsonBody("{\"pwnd\":", error));
    // A parse error never quotes the body's text.
    EXPECT_EQ(error.find("pwnd"), std::string::npos);
    // Brackets inside strings are skipped, even after an escaped quote. The depth is therefore 3:
    // the outer array, the object, and its empty array.
    EXPECT_EQ(jsonDepth(R"(["\"[[[", {"a":[]}])", 10), 3);
}

sockaddr_storage ipv4(const char* text) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    // Only the family and the address are set; the port stays zero.
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

sockaddr_storage ipv6(const char* text) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return s;
}

TEST(WebListen, LoopbackIsDecidedFromTheAddress) {
    const std::pair<sockaddr_storage, bool> cases[] = {
        {ipv4("127.0.0.1"), true},  {ipv4("127.255.0.9"), true},
        {ipv6("::1"), true},        {ipv6("::ffff:127.0.0.1"), true},
        {ipv4("0.0.0.0"), false},   {ipv4("10.12.34.2"), false},
        {ipv6("::"), false},        {ipv6("::ffff:10.0.0.1"), false},
        {ipv4("128.0.0.1"), false}, {ipv6("::2"), false},
    };
    for (const auto& [address, loopback] : cases) {
        const auto* a = reinterpret_cast<const sockaddr*>(&address);
        EXPECT_EQ(isLoopback(a), loopback) << addressText(a);
    }
}

TEST(WebListen, BoundAddressAndPort) {
    std::string error;
    // Port 0 lets the kernel pick a free port, which listenOn reports in l.port.
    Listener l = listenOn("127.0.0.1", 0, &error);
    ASSERT_GE(l.fd, 0) << error;
    EXPECT_TRUE(l.loopback);
    EXPECT_FALSE(l.wildcard);
    EXPECT_EQ(l.address, "127.0.0.1");
    EXPECT_GT(l.port, 0);
    // The caller owns the descriptor and closes it.
    close(l.fd);
}

}  // namespace
}  // namespace kelto::web

// Who may use the server: the Host allowlist, the page's header, Origin and
// Sec-Fetch-Site, the token; the body's type and its nesting; which address
// counts as loopback; the token file.
#include "http/gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/system.h"
#include "http/json_body.h"
#include "http/listen.h"
#include "http/token.h"
#include "scratch_dir.h"

namespace kelto::web {
namespace {

const GateConfig LOCAL{
    5809, {"127.0.0.1", "localhost", "[::1]", "roborio-1234-frc.local"}, false, ""};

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
    for (const auto& [host, allowed] : cases) {
        auto refused = checkHost(LOCAL, request({{"host", host}}));
        EXPECT_EQ(!refused, allowed) << host;
        EXPECT_EQ(refused ? refused->status : 421, 421) << host;
    }
}

TEST(WebGate, EveryInterfaceLetsInTheAddressTheConnectionCameIn) {
    GateConfig any = LOCAL;
    any.anyInterface = true;
    EXPECT_FALSE(checkHost(any, request({{"host", "10.12.34.2:5809"}}, "10.12.34.2")));
    EXPECT_TRUE(checkHost(any, request({{"host", "10.12.34.9:5809"}}, "10.12.34.2")));
    EXPECT_FALSE(checkHost(any, request({{"host", "[fe80::1]:5809"}}, "fe80::1")));
    EXPECT_TRUE(checkHost(LOCAL, request({{"host", "10.12.34.2:5809"}}, "10.12.34.2")));
}

TEST(WebGate, PortEightyMayBeLeftOut) {
    GateConfig eighty = LOCAL;
    eighty.port = 80;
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
    EXPECT_NE(checkApi(LOCAL, request({{"host", host}}))->error.find("X-Kelto-Client"),
              std::string::npos);
}

TEST(WebGate, TokenFromTheAuthorizationHeaderOrThePagesCookie) {
    GateConfig off = LOCAL;
    off.token = "0123456789abcdef0123456789abcdef";
    const std::map<std::string, std::string> base = {{"host", "127.0.0.1:5809"},
                                                     {"x-kelto-client", "p"}};
    auto with = [&](const char* name, std::string value) {
        auto h = base;
        h[name] = std::move(value);
        return checkApi(off, request(h));
    };
    EXPECT_EQ(checkApi(off, request(base))->status, 401);
    EXPECT_FALSE(with("authorization", "Bearer " + off.token));
    EXPECT_FALSE(with("authorization", "bearer " + off.token));
    EXPECT_EQ(with("authorization", "Bearer " + off.token + "0")->status, 401);
    EXPECT_EQ(with("authorization", "Basic " + off.token)->status, 401);
    EXPECT_FALSE(with("cookie", "a=b; kelto_token=" + off.token + "; c=d"));
    EXPECT_EQ(with("cookie", "xkelto_token=" + off.token)->status, 401);
}

TEST(WebGate, BodyTypeIsTheOneTheRequestNeeds) {
    auto typed = [](const char* type) { return request({{"content-type", type}}); };
    EXPECT_FALSE(checkBodyType(typed("application/json"), "application/json"));
    EXPECT_FALSE(checkBodyType(typed("Application/JSON; charset=utf-8"), "application/json"));
    EXPECT_TRUE(checkBodyType(typed("text/plain"), "application/json"));
    EXPECT_TRUE(checkBodyType(typed("application/x-www-form-urlencoded"), "application/json"));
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
    EXPECT_FALSE(parseJsonBody(std::string(MAX_JSON_BODY_BYTES + 1, ' '), error));
    EXPECT_FALSE(parseJsonBody("{\"pwnd\":", error));
    EXPECT_EQ(error.find("pwnd"), std::string::npos);
    EXPECT_EQ(jsonDepth(R"(["\"[[[", {"a":[]}])", 10), 3);
}

sockaddr_storage ipv4(const char* text) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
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
    Listener l = listenOn("127.0.0.1", 0, &error);
    ASSERT_GE(l.fd, 0) << error;
    EXPECT_TRUE(l.loopback);
    EXPECT_FALSE(l.wildcard);
    EXPECT_EQ(l.address, "127.0.0.1");
    EXPECT_GT(l.port, 0);
    close(l.fd);
}

TEST(WebToken, MadeOnceWithModeSixHundredThenRead) {
    ScratchDir dir("kelto-token");
    const std::string path = dir.path() + "/token";
    std::string token, again, error;
    bool made = false;
    ASSERT_TRUE(loadOrCreateToken(path, &token, &made, &error)) << error;
    EXPECT_TRUE(made);
    EXPECT_EQ(token.size(), 32u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(loadOrCreateToken(path, &again, &made, &error));
    EXPECT_FALSE(made);
    EXPECT_EQ(again, token);
    EXPECT_NE(randomHex(16, error), randomHex(16, error));
    EXPECT_TRUE(tokenMatches(token, again));
    EXPECT_FALSE(tokenMatches(token, token.substr(1)));
    EXPECT_FALSE(tokenMatches("", ""));

    chmod(path.c_str(), 0644);
    EXPECT_FALSE(loadOrCreateToken(path, &again, &made, &error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos);
    std::ofstream(path) << "short\n";
    chmod(path.c_str(), 0600);
    EXPECT_FALSE(loadOrCreateToken(path, &again, &made, &error));
}

}  // namespace
}  // namespace kelto::web

/*
 * Holds the gate's checks. checkHost lowers the Host header, splits off its port and compares it
 * with the configured names, or, on an any-interface server, with the connection's local address.
 * checkApi looks at the client header, Origin and Sec-Fetch-Site, and checkBodyType compares the
 * media type without its parameters. Each check returns a Refusal or nothing, and refusalResponse
 * turns a Refusal into the error answer with Retry-After. requestToken and requestCookie only pull
 * credentials out of headers; access.cpp judges them.
 */
#include "http/gate.h"

#include <algorithm>

#include "base/text.h"

namespace kelto::web {

namespace {

constexpr int DEFAULT_HTTP_PORT = 80;

// "[::1]:5809" -> "[::1]" and "5809"; "localhost" -> "localhost" and "".
void splitHost(const std::string& value, std::string& host, std::string& port) {
    size_t colon = value.rfind(':');
    size_t bracket = value.rfind(']');
    // A colon before the last ']' lies inside an IPv6 literal, so "[::1]" has no port: host
    // "[::1]", port "".
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        host = value, port = "";
    } else {
        host = value.substr(0, colon), port = value.substr(colon + 1);
    }
}

bool portMatches(const std::string& port, int want) {
    // A Host without a port means port 80, so "localhost" alone matches only a server on port 80.
    if (port.empty()) return want == DEFAULT_HTTP_PORT;
    return port == std::to_string(want);
}

// The connection's local address as a Host names it: IPv6 in brackets.
std::string asHost(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

bool hostAllowed(const GateConfig& gate, const std::string& host, const std::string& local) {
    if (std::find(gate.hosts.begin(), gate.hosts.end(), host) != gate.hosts.end()) return true;
    // The local socket address is bare ("::1"), so it is bracketed and lowered before comparing:
    // "[::1]".
    return gate.anyInterface && !local.empty() && host == lowerCase(asHost(local));
}

bool sameSite(const std::string& fetchSite) {
    // A missing Sec-Fetch-Site, as from curl, passes; "same-site" and "cross-site" do not.
    return fetchSite.empty() || fetchSite == "same-origin" || fetchSite == "none";
}

// The value of cookie `name` in a Cookie header, or "".
std::string cookie(const std::string& header, const std::string& name) {
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        size_t start = pair.find_first_not_of(' ');
        // Comparing "name=" rather than "name" keeps kelto_session from matching kelto_sessionx;
        // only leading spaces are skipped.
        if (start != std::string::npos && pair.compare(start, name.size() + 1, name + "=") == 0)
            return pair.substr(start + name.size() + 1);
        // end + 1 steps past the ';', and after the last pair it passes the end of the header,
        // which stops the loop.
        at = end + 1;
    }
    return "";
}

}  // namespace

std::optional<Refusal> checkHost(const GateConfig& gate, const HttpRequest& rq) {
    std::string host, port;
    splitHost(lowerCase(rq.header("host")), host, port);
    // An empty Host, or none at all, is refused even when its port would match.
    if (!host.empty() && portMatches(port, gate.port) && hostAllowed(gate, host, rq.localAddress))
        return std::nullopt;
    return Refusal{421,
                   "this server does not answer to that Host; use its address (start it with "
                   "--allow-host NAME to add a name)"};
}

HttpResponse refusalResponse(const Refusal& r) {
    HttpResponse res = errorResponse(r.status, r.error);
    if (r.retryAfterSeconds > 0)
        res.headers.push_back({"Retry-After", std::to_string(r.retryAfterSeconds)});
    return res;
}

std::optional<Refusal> checkApi(const GateConfig&, const HttpRequest& rq) {
    if (rq.header(CLIENT_HEADER).empty())
        return Refusal{403, std::string("the request lacks the header ") + CLIENT_HEADER +
                                " that this server's page sends (with curl: -H '" + CLIENT_HEADER +
                                ": curl')"};
    const std::string origin = rq.header("origin");
    if (!origin.empty() && lowerCase(origin) != "http://" + lowerCase(rq.header("host")))
        return Refusal{403, "the request comes from a page of another origin"};
    if (!sameSite(lowerCase(rq.header("sec-fetch-site"))))
        return Refusal{403, "the request comes from a page of another site"};
    return std::nullopt;
}

std::optional<Refusal> checkBodyType(const HttpRequest& rq, const std::string& wanted) {
    std::string type = lowerCase(rq.header("content-type"));
    type = type.substr(0, type.find(';'));
    // "Application/JSON ; charset=utf-8" is lowered, cut at ';' and trimmed to "application/json";
    // a type of only spaces gives npos + 1 = 0 and becomes "".
    type.erase(type.find_last_not_of(" \t") + 1);
    if (type == wanted) return std::nullopt;
    return Refusal{403, "the request body must be sent with Content-Type: " + wanted};
}

std::string requestToken(const HttpRequest& rq) {
    const std::string auth = rq.header("authorization");
    const std::string bearer = "bearer ";
    // The header must be longer than "bearer ", so "Bearer " with nothing after gives "" and no
    // empty token; the rest is returned as it stands, spaces included.
    if (auth.size() > bearer.size() && lowerCase(auth.substr(0, bearer.size())) == bearer)
        return auth.substr(bearer.size());
    return "";
}

std::string requestCookie(const HttpRequest& rq, const std::string& name) {
    return cookie(rq.header("cookie"), name);
}

}  // namespace kelto::web

// What a request must show before the server acts on it. A page of another
// site can make a browser send forms, beacons and no-cors fetches to this
// server, and a DNS name rebound to 127.0.0.1 can make it read answers; none
// of them can send a custom header, an Origin of this server or a Host this
// server knows. So:
//   - every request names an allowed Host (421 otherwise): this server's
//     listen address, 127.0.0.1, localhost, [::1], names given with
//     --allow-host, each with the port; on a server that listens on every
//     interface, also the address the connection came in on;
//   - every /api/ request carries X-Kelto-Client (any value), an Origin
//     (when it has one) that is this server's, no cross-site Sec-Fetch-Site
//     (403 otherwise), and, where the server has a token, its credential:
//     Authorization: Bearer TOKEN or the page's session (access.h; 401, 429);
//   - a JSON body says Content-Type: application/json, an upload
//     multipart/form-data (403 otherwise).
// Every refusal comes before any tool starts, with words saying what is
// missing and never the rejected value.
//
//   GateConfig g{5809, {"127.0.0.1", "localhost", "[::1]"}, false};
//   Host "127.0.0.1:5809", X-Kelto-Client "page"  -> admitted
//   Host "attacker.example:5809"                   -> 421
//   no X-Kelto-Client                              -> 403 "... lacks the header X-Kelto-Client ..."
#ifndef KELTO_WEB_HTTP_GATE_H
#define KELTO_WEB_HTTP_GATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"

namespace kelto::web {

constexpr char CLIENT_HEADER[] = "X-Kelto-Client";

struct GateConfig {
    int port = 0;
    std::vector<std::string> hosts;  // lower case, without port; IPv6 in brackets
    bool anyInterface = false;       // listening on every interface
};

struct Refusal {
    int status;
    std::string error;
    int64_t retryAfterSeconds = 0;  // a 429's Retry-After; 0: none
};

// The answer that refuses a request: {"error": ...}, with Retry-After when
// the refusal has one.
HttpResponse refusalResponse(const Refusal& r);

// The Host check, for every request.
std::optional<Refusal> checkHost(const GateConfig& gate, const HttpRequest& rq);

// The checks of an /api/ request beyond its Host, but for its credential
// (access.h).
std::optional<Refusal> checkApi(const GateConfig& gate, const HttpRequest& rq);

// The body's declared type: "application/json" or "multipart/form-data"
// (parameters such as charset or boundary may follow).
std::optional<Refusal> checkBodyType(const HttpRequest& rq, const std::string& wanted);

// The token the request carries as Authorization: Bearer (the scheme in any
// letter case), or "".
std::string requestToken(const HttpRequest& rq);

// The value of the cookie `name` in the request's Cookie header, or "".
std::string requestCookie(const HttpRequest& rq, const std::string& name);

}  // namespace kelto::web

#endif

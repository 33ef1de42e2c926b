// libFuzzer target: kelto_web's checks of a request, from the headers to the
// tool's argument vector, on arbitrary input:
//
//   POST /api/lumabar/3/name        the request line
//   Host: 127.0.0.1:5809            header lines, up to an empty line
//   X-Kelto-Client: page
//   Content-Type: application/json
//
//   {"value":"Front"}               the body
//
// The path goes through the API's own route table. The sanitizers catch any
// fault; the invariants checked are those a hostile client must never break:
// a request the gate refuses never reaches a tool, and an accepted operation
// addresses only devices 1..59 with at most one name of at most 8 bytes and
// no control character, and values 0..255.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "api/answers.h"
#include "api/devices.h"
#include "api/routes.h"
#include "contract.h"
#include "http/access.h"
#include "http/gate.h"
#include "http/json_body.h"
#include "tools/operations.h"
#include "virtual_clock.h"

namespace {

using namespace kelto::web;

void require(bool holds) {
    if (!holds) std::abort();
}

constexpr char FUZZ_TOKEN[] = "0123456789abcdef0123456789abcdef";
char tokenDir[] = "/tmp/kelto-fuzz-token-XXXXXX";

// The credentials of a server whose token file holds FUZZ_TOKEN (in a
// folder of its own, made once, removed at exit); no session is ever
// opened. Each input starts with its address's wrong tokens paid off.
Access& tokenAccess() {
    static Access* access = [] {
        require(mkdtemp(tokenDir) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(tokenDir, ignored);
        });
        const std::string path = std::string(tokenDir) + "/token";
        std::ofstream(path) << FUZZ_TOKEN << "\n";
        chmod(path.c_str(), 0600);
        TokenFile file;
        bool made = false;
        std::string error;
        require(file.open(path, &made, &error));
        return new Access(std::move(file), DEFAULT_SESSION_SECONDS);
    }();
    virtualClockAdvanceUs(WRONG_TOKEN_BURST * WRONG_TOKEN_COST_US);
    return *access;
}

HttpRequest parseRequest(const std::string& text) {
    HttpRequest rq;
    size_t at = text.find('\n');
    const std::string line = text.substr(0, at);
    rq.method = line.substr(0, line.find(' '));
    rq.path = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    while (at != std::string::npos && at + 1 < text.size()) {
        size_t end = text.find('\n', at + 1);
        const std::string header = text.substr(at + 1, end - at - 1);
        at = end;
        if (header.empty()) break;
        size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        std::string name = header.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rq.headers[name] = header.substr(colon + 1 + (header.size() > colon + 1 ? 1 : 0));
    }
    rq.body = at == std::string::npos ? "" : text.substr(at + 1);
    rq.localAddress = "127.0.0.1";
    return rq;
}

// The device request of a path as the server's routes take it: the route of
// deviceRun and its captures; false for another route, kind or device ID.
bool route(const std::string& method, const std::string& path, Request& out) {
    PathMatch captures;
    const ApiRoute* found = findRoute(method, path, captures);
    if (!found || found->handler != deviceRun) return false;
    if (deviceTarget(captures, out.kind, out.device)) return false;
    out.action = captures.get("action");
    return true;
}

void checkOperation(const Operation& op) {
    for (int d : op.devices) require(d >= kelto::MIN_DEVICE_ID && d <= kelto::MAX_DEVICE_ID);
    require(op.mandatedMs >= 0);
    if (op.args.size() < 2) return;  // scan, version
    const std::string& action = op.args[1];
    for (size_t i = 2; i < op.args.size(); ++i) {
        const std::string& a = op.args[i];
        if (action == "name") {
            require(i == 2 && a.size() <= kelto::NAME_BYTES);
            for (unsigned char c : a) require(c >= 0x20 && c != 0x7F);
            continue;
        }
        require(!a.empty() && a.size() <= 3 &&
                a.find_first_not_of("0123456789") == std::string::npos);
        const int v = std::atoi(a.c_str());
        if (action == "id")
            require(v >= kelto::MIN_DEVICE_ID && v <= kelto::MAX_DEVICE_ID);
        else
            require(v <= kelto::BYTE_VALUE_MAX);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HttpRequest rq = parseRequest(std::string(reinterpret_cast<const char*>(data), size));
    GateConfig gate{5809, {"127.0.0.1", "localhost", "[::1]"}, size % 2 == 0};
    const bool asked = size % 3 == 0;  // a server with a token file
    const bool admitted = !checkHost(gate, rq) && !checkApi(gate, rq) &&
                          (!asked || !tokenAccess().admit(rq)) &&
                          (rq.method != "POST" || !checkBodyType(rq, "application/json"));
    if (!admitted) return 0;
    require(!rq.header(CLIENT_HEADER).empty());
    require(!asked || requestToken(rq) == FUZZ_TOKEN);

    Request request;
    if (!route(rq.method, rq.path, request)) return 0;
    request.write = rq.method == "POST";
    std::string error;
    if (request.write) {
        std::optional<nlohmann::json> body = parseJsonBody(rq.body, error);
        if (!body) return 0;
        request.body = std::move(*body);
    }
    std::optional<Operation> op = buildOperation(request, error);
    if (op) checkOperation(*op);
    return 0;
}

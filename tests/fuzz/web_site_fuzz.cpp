// libFuzzer target: a whole request through kelto_web's site as the HTTP
// glue (web/http/http_server.cpp) hands it over, admit() once its headers
// are in and handle() once its body is, on a server of its own: a state
// directory, uploads, claims, jobs and tool runs as the real one has; only
// the programs are stand-ins (fake_processes.cpp) that print what the input
// says and start nothing. The input:
//
//   POST /api/lumabar/3/firmware               the request line: method, path
//   Host: 127.0.0.1:5809                       header lines, up to an empty line
//   X-Kelto-Client: page
//   Content-Type: multipart/form-data; boundary=x
//
//   file; front.hex                            the body; a multipart one as parts: a line
//   :10000000FFFFFFFF...                       "NAME" or "NAME; FILE NAME", then the part's
//   --                                         content; a line "--" between parts
//   ids
//   4,5
//   ==                                         after a line "==", the tools' runs, a line
//   kelto_hexcheck 0 {"pages":2,...}           each: program, exit status, what it prints
//
// The sanitizers catch any fault, and an exception that escapes aborts, as
// it ends the server. The invariants are those no request may break: every
// answer has a status and is a JSON object (and so valid UTF-8), a refused
// request runs no tool, a run addresses devices 1..59 with names and values
// the tools take, and nothing outlives the request: no upload, no job
// directory of an update that did not start, no claim.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/site.h"
#include "base/state_dir.h"
#include "base/text.h"
#include "contract.h"
#include "fake_tools.h"
#include "http/access.h"
#include "virtual_clock.h"
#include "watch/watch.h"

namespace {

using namespace kelto::web;
using nlohmann::json;

constexpr char TOOLS_DIR[] = "/fuzz-tools";
constexpr char TOKEN[] = "0123456789abcdef0123456789abcdef";
const char* const PROGRAMS[] = {"kelto_lumabar", "kelto_torvexc", "kelto_hexcheck"};

void require(bool holds) {
    if (!holds) std::abort();
}

// A server's objects, as serve.cpp makes them; never destroyed.
struct Server {
    std::string stateDir;
    UploadDir uploads;
    Claims claims;
    ToolRunner tools{{TOOLS_DIR, 5000}, claims};
    Jobs jobs;
    std::unique_ptr<Updates> updates;
    std::unique_ptr<Access> noToken, tokenAsked;
    std::unique_ptr<Watch> watch;  // of a kelto_watch in TOOLS_DIR, which starts nothing
    std::unique_ptr<ApiContext> openApi, guardedApi;
    std::unique_ptr<ApiSite> open;     // no token
    std::unique_ptr<ApiSite> guarded;  // asks for TOKEN
};
Server* server = nullptr;

GateConfig gate() {
    GateConfig g;
    g.port = 5809;
    g.hosts = {"127.0.0.1", "localhost", "[::1]"};
    return g;
}

// The credentials of a server whose token file, in a folder of its own
// below `dir`, holds TOKEN; no session is ever opened.
std::unique_ptr<Access> tokenAccess(const std::string& dir) {
    const std::string folder = dir + "-token";
    require(mkdir(folder.c_str(), 0700) == 0);
    const std::string path = folder + "/token";
    std::ofstream(path) << TOKEN << "\n";
    require(chmod(path.c_str(), 0600) == 0);
    TokenFile file;
    bool made = false;
    std::string error;
    require(file.open(path, &made, &error));
    return std::make_unique<Access>(std::move(file), DEFAULT_SESSION_SECONDS);
}

std::string scratchDir;

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratchDir, ignored);
    std::filesystem::remove_all(scratchDir + "-token", ignored);
}

void startServer() {
    char dir[] = "/tmp/kelto-web-site-fuzz-XXXXXX";
    require(mkdtemp(dir) != nullptr);
    server = new Server;
    scratchDir = dir;
    std::string error;
    server->stateDir = takeStateDir(dir, error);
    require(!server->stateDir.empty() &&
            server->uploads.create(server->stateDir + "/uploads", error) &&
            server->jobs.open(server->stateDir, "/fuzz/kelto_web", server->claims, error));
    std::atexit(removeScratch);
    server->updates = std::make_unique<Updates>(server->tools, server->claims, server->jobs,
                                                server->uploads, 60000);
    server->noToken = std::make_unique<Access>(TokenFile(), DEFAULT_SESSION_SECONDS);
    server->tokenAsked = tokenAccess(dir);
    require(makePrivateDir(server->stateDir + "/watch", error));
    server->watch = std::make_unique<Watch>(
        WatchOptions{std::string(TOOLS_DIR) + "/kelto_watch", server->stateDir + "/watch"});
    server->openApi.reset(new ApiContext{server->tools, server->claims, server->jobs,
                                         *server->updates, *server->noToken,
                                         "the fuzz target's bus", *server->watch});
    server->guardedApi.reset(new ApiContext{server->tools, server->claims, server->jobs,
                                            *server->updates, *server->tokenAsked,
                                            "the fuzz target's bus", *server->watch});
    server->open = std::make_unique<ApiSite>(*server->openApi, gate());
    server->guarded = std::make_unique<ApiSite>(*server->guardedApi, gate());
}

// The next line of `text` from `at` (without its "\n"); false at the end.
bool nextLine(const std::string& text, size_t& at, std::string& line) {
    if (at >= text.size()) return false;
    const size_t end = std::min(text.find('\n', at), text.size());
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
}

// The request line and the headers, joined as http_server.cpp joins a
// field that comes more than once; `at` ends after the empty line.
void readHead(const std::string& text, size_t& at, HttpRequest& rq) {
    std::string line;
    nextLine(text, at, line);
    const size_t space = line.find(' ');
    rq.method = line.substr(0, space);
    rq.path = space == std::string::npos ? "" : line.substr(space + 1);
    while (nextLine(text, at, line) && !line.empty()) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        std::string& slot = rq.headers[lowerCase(line.substr(0, colon))];
        slot = slot.empty() ? value : slot + ", " + value;
    }
}

// A multipart body's parts into the request, as http_server.cpp collects
// them; false when its fields pass their limit (the server answers 413).
bool readParts(const std::string& body, HttpRequest& rq) {
    size_t fieldBytes = 0;
    for (size_t at = 0; at <= body.size();) {
        const size_t end = std::min(body.find("\n--\n", at), body.size());
        const std::string part = body.substr(at, end - at);
        at = end + 4;
        const std::string head = part.substr(0, part.find('\n'));
        const std::string content = head.size() < part.size() ? part.substr(head.size() + 1) : "";
        const size_t semicolon = head.find("; ");
        const std::string name = head.substr(0, semicolon);
        if (name != "file") {
            fieldBytes += name.size() + content.size();
            rq.fields[name] += content;
            continue;
        }
        if (!rq.hasFile && semicolon != std::string::npos) rq.fileName = head.substr(semicolon + 2);
        rq.hasFile = true;
        rq.fileContent += content;
    }
    return fieldBytes <= MULTIPART_FIELD_BYTES;
}

// The tools' runs: "PROGRAM STATUS OUTPUT" lines.
std::map<std::string, FakeRun> readRuns(const std::string& text) {
    std::map<std::string, FakeRun> runs;
    size_t at = 0;
    std::string line;
    while (nextLine(text, at, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const size_t next = std::min(line.find(' ', space + 1), line.size());
        FakeRun run;
        run.exitStatus = std::atoi(line.substr(space + 1, next - space - 1).c_str()) & 0xFF;
        run.output = next < line.size() ? line.substr(next + 1) : "";
        runs[line.substr(0, space)] = run;
    }
    return runs;
}

// The request of an input, or nothing when the server would not hand it
// to the site: libmicrohttpd gives the path without its query, and the
// glue refuses a request without a path.
std::optional<HttpRequest> readRequest(const std::string& text) {
    HttpRequest rq;
    rq.localAddress = "127.0.0.1";
    size_t at = 0;
    readHead(text, at, rq);
    rq.path = rq.path.substr(0, rq.path.find('?'));
    if (rq.path.empty()) return std::nullopt;
    const std::string body = at < text.size() ? text.substr(at) : "";
    if (lowerCase(rq.header("content-type")).rfind("multipart/form-data", 0) != 0) {
        rq.body = body;
        return rq;
    }
    if (!readParts(body, rq)) return std::nullopt;
    return rq;
}

void checkAnswer(const HttpResponse& res) {
    require(res.status >= 200 && res.status <= 599);
    if (res.contentType != "application/json") return;
    const json doc = json::parse(res.body, nullptr, false);  // strict: UTF-8 only
    require(doc.is_object());
    if (res.status >= 400 && doc.contains("error")) require(doc["error"].is_string());
}

bool digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A device tool's arguments: "ID ACTION VALUES..." or a word of the bus.
void checkDeviceArgs(const std::vector<std::string>& argv) {
    if (argv.size() < 2 || !digits(argv[1])) return;
    require(argv[1].size() <= 2);
    const int id = std::atoi(argv[1].c_str());
    require(id >= kelto::MIN_DEVICE_ID && id <= kelto::MAX_DEVICE_ID);
    for (size_t i = 3; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (argv[2] == "name") {
            require(i == 3 && a.size() <= kelto::NAME_BYTES && !hasControlCharacter(a));
            continue;
        }
        require(digits(a) && a.size() <= 3 && std::atoi(a.c_str()) <= kelto::BYTE_VALUE_MAX);
    }
}

void checkRun(const std::vector<std::string>& argv) {
    require(!argv.empty());
    bool known = false;
    for (const char* program : PROGRAMS)
        known = known || argv[0] == std::string(TOOLS_DIR) + "/" + program;
    require(known);
    if (argv[0].find("kelto_hexcheck") == std::string::npos) return checkDeviceArgs(argv);
    require(argv.size() == 2 && argv[1].rfind(server->stateDir + "/uploads/", 0) == 0);
}

bool emptyDir(const std::string& dir) {
    std::error_code error;
    return std::filesystem::is_empty(dir, error) && !error;
}

// No upload, job directory or claim is left once the request is answered
// (no update starts: the stand-ins start no supervisor).
void checkNothingLeft() {
    require(emptyDir(server->stateDir + "/uploads") && emptyDir(server->stateDir + "/jobs"));
    std::vector<int> every;
    for (int id = kelto::MIN_DEVICE_ID; id <= kelto::MAX_DEVICE_ID; ++id) every.push_back(id);
    std::string busy;
    for (Kind kind : {Kind::Lumabar, Kind::Torvexc})
        require(server->claims.claim(kind, every, true, busy) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!server) startServer();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t mark = text.find("\n==\n");
    std::optional<HttpRequest> rq = readRequest(text.substr(0, mark));
    if (!rq) return 0;
    setFakeRuns(mark == std::string::npos ? std::map<std::string, FakeRun>{}
                                          : readRuns(text.substr(mark + 4)));
    virtualClockAdvanceUs(WRONG_TOKEN_BURST * WRONG_TOKEN_COST_US);  // wrong tokens paid off
    ApiSite& site = size % 2 ? *server->guarded : *server->open;
    if (std::optional<HttpResponse> refused = site.admit(*rq)) {
        checkAnswer(*refused);
        require(fakeRunsMade().empty());
    } else {
        checkAnswer(site.handle(*rq));
        for (const std::vector<std::string>& argv : fakeRunsMade()) checkRun(argv);
    }
    checkNothingLeft();
    return 0;
}

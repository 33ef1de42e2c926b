#include "server.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "backup/backup.h"
#include "base/json_values.h"
#include "base/text.h"
#include "base/utc_time.h"
#ifdef KELTO_BUS_SELECTION
#include "bus_selection.h"
#endif
#include "base/state_dir.h"
#include "contract.h"
#include "http/gate.h"
#include "http/http_server.h"
#include "http/json_body.h"
#include "http/listen.h"
#include "http/page_assets.h"
#include "http/token.h"
#include "tools/claims.h"
#include "tools/image_check.h"
#include "tools/listings.h"
#include "tools/operations.h"
#include "tools/run_report.h"
#include "updates/job_files.h"
#include "updates/jobs.h"
#include "updates/uploads.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr int BOOTCHECK_POLL_MS = 20;  // between tries of the update claim while a check holds it
constexpr size_t MULTIPART_OVERHEAD_BYTES = 16 * 1024;
constexpr int MAX_FILE_NAME_BYTES = 255;
constexpr char SERVER_VERSION[] = "0.1.0";
constexpr char SELF_PROGRAM[] = "/proc/self/exe";  // started again as an update's supervisor
constexpr char JSON_TYPE[] = "application/json";
constexpr char MULTIPART_TYPE[] = "multipart/form-data";

// The status of an answer from how a tool run ended.
int httpStatus(RunEnd end) {
    switch (end) {
        case RunEnd::Succeeded:
            return 200;
        case RunEnd::Failed:
            return 502;
        case RunEnd::TimedOut:
            return 504;
        case RunEnd::Stopped:
            return 503;
        case RunEnd::NotStarted:
            return 500;
    }
    return 500;
}

// The status of an image check's answer.
int httpStatus(ImageVerdict verdict) {
    return verdict == ImageVerdict::Accepted ? 200 : verdict == ImageVerdict::Rejected ? 400 : 502;
}

HttpResponse runResponse(const RunReport& report) {
    return jsonResponse(httpStatus(report.end), report.doc);
}

// A route's path matched: group i of its pattern, empty when it did not take part.
using Groups = std::vector<std::string>;

// Kind and device of /api/KIND[/ID]/...; a refusal otherwise.
std::optional<HttpResponse> target(const Groups& g, Kind& kind, int& device) {
    std::optional<Kind> k = parseKind(g[1]);
    if (!k)
        return errorResponse(404, std::string("unknown device kind; use ") +
                                      toolInfo(Kind::Lumabar).kind + " or " +
                                      toolInfo(Kind::Torvexc).kind);
    kind = *k;
    device = 0;
    if (!g[2].empty()) {
        std::optional<int> id = parseDeviceId(g[2]);
        if (!id)
            return errorResponse(400, "the device ID in the path must be " +
                                          std::to_string(MIN_DEVICE_ID) + " to " +
                                          std::to_string(MAX_DEVICE_ID));
        device = *id;
    }
    return std::nullopt;
}

// A file name as the browser gives it: a plain name, no directory part.
bool checkFileName(const std::string& name, std::string& error) {
    bool bad = name.empty() || name.size() > MAX_FILE_NAME_BYTES || name == "." || name == ".." ||
               name.find_first_of("/\\") != std::string::npos || hasControlCharacter(name);
    if (bad) error = "the file name must be a plain name without a directory part";
    return !bad;
}

// The uploaded image of the multipart field "file"; a refusal otherwise.
std::optional<HttpResponse> checkUpload(const HttpRequest& rq) {
    if (!rq.hasFile)
        return errorResponse(400, "upload the image as the multipart form field \"file\"");
    std::string error;
    if (!checkFileName(rq.fileName, error)) return errorResponse(400, error);
    return std::nullopt;
}

// The bus the tools use: the variable as it is set, else what its absence
// selects here.
std::string busText() {
    const char* bus = std::getenv("KELTO_CAN_BUS");
    if (bus && *bus) return std::string("KELTO_CAN_BUS=") + bus;
#ifdef KELTO_BUS_SELECTION
    return bus::describeBus(bus::busSelectionFromEnv());
#else
    return "the controller's CAN bus";
#endif
}

// The page's file at `path`, or null.
const PageAsset* pageAsset(const std::string& path) {
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    for (const PageAsset& asset : PAGE_ASSETS)
        if (name == asset.name) return &asset;
    return nullptr;
}

bool isUploadPath(const std::string& path) {
    static const std::regex UPLOADS(
        R"(/api/(hexcheck|[a-z]+(/[^/]+)?/firmware|[a-z]+/firmware-batch))");
    return std::regex_match(path, UPLOADS);
}

// --- the site -------------------------------------------------------------------------

// What the server owns while it serves: its configuration and gate, the
// claims of the runs, the update jobs, the uploads' directory, and whether
// it is stopping.
class Api : public Site {
  public:
    Api(const ServerConfig& config, GateConfig gate, UploadDir& uploads)
        : config_(config), gate_(std::move(gate)), gateWithoutToken_(gate_), uploads_(uploads) {
        gateWithoutToken_.token.clear();
    }

    std::optional<HttpResponse> admit(const HttpRequest& rq) override;
    HttpResponse handle(const HttpRequest& rq) override;

    // Takes up the update jobs of the state directory.
    bool openJobs(const std::string& stateDir, std::string& error) {
        return jobs_.open(stateDir, SELF_PROGRAM, claims_, error);
    }

    // Running tools are killed, except the updates', which run to their end.
    void stop() { stopping_ = true; }
    void waitForJobs() { jobs_.waitForAll(); }

  private:
    using Handler = HttpResponse (Api::*)(const HttpRequest&, const Groups&);
    struct Route {
        const char* method;
        std::regex pattern;
        Handler handler;
    };
    static const std::vector<Route>& routes();

    HttpResponse run(const HttpRequest& rq, const Groups& g);
    HttpResponse list(const HttpRequest& rq, const Groups& g);
    HttpResponse hexcheckUpload(const HttpRequest& rq, const Groups& g);
    HttpResponse firmware(const HttpRequest& rq, const Groups& g);
    HttpResponse firmwareBatch(const HttpRequest& rq, const Groups& g);
    HttpResponse bootcheck(const HttpRequest& rq, const Groups& g);
    HttpResponse job(const HttpRequest& rq, const Groups& g);
    HttpResponse jobList(const HttpRequest& rq, const Groups& g);
    HttpResponse info(const HttpRequest& rq, const Groups& g);
    HttpResponse contract(const HttpRequest& rq, const Groups& g);
    HttpResponse login(const HttpRequest& rq, const Groups& g);
    HttpResponse backup(const HttpRequest& rq, const Groups& g);
    HttpResponse restore(const HttpRequest& rq, const Groups& g);
    BusAccess busAccess();

    std::string programPath(const std::string& program) const {
        return config_.toolsDir + "/" + program;
    }
    int limitMs(const Operation& op) const { return op.mandatedMs + config_.marginMs; }
    RunReport runOperation(const Operation& op);
    ImageCheck hexcheck(const std::string& path);
    RunReport runBootcheck(Kind kind);
    std::shared_ptr<Claim> claimUpdate(Kind kind, const std::vector<int>& devices,
                                       std::string& error);
    std::optional<HttpResponse> guardBootloader(Kind kind, std::string& said);
    HttpResponse startUpdate(const HttpRequest& rq, Kind kind, int device,
                             const std::vector<int>& batch);

    const ServerConfig config_;
    const GateConfig gate_;
    GateConfig gateWithoutToken_;  // for the login request
    UploadDir& uploads_;
    std::atomic<bool> stopping_{false};
    Claims claims_;
    std::atomic<int> bootchecks_{0};  // GET .../bootcheck runs holding the update claim
    Listings listings_;
    Jobs jobs_;
};

const std::vector<Api::Route>& Api::routes() {
    static const std::vector<Route> ROUTES = {
        {"GET", std::regex("/api/info"), &Api::info},
        {"GET", std::regex("/api/contract"), &Api::contract},
        {"POST", std::regex("/api/login"), &Api::login},
        {"GET", std::regex("/api/backup"), &Api::backup},
        {"POST", std::regex("/api/restore"), &Api::restore},
        {"POST", std::regex("/api/hexcheck"), &Api::hexcheckUpload},
        {"GET", std::regex("/api/jobs"), &Api::jobList},
        {"GET", std::regex(R"(/api/jobs/([^/]+))"), &Api::job},
        {"POST", std::regex(R"(/api/([a-z]+)(?:/([^/]+))?/firmware)"), &Api::firmware},
        {"POST", std::regex(R"(/api/([a-z]+)()/firmware-batch)"), &Api::firmwareBatch},
        {"GET", std::regex(R"(/api/([a-z]+)()/bootcheck)"), &Api::bootcheck},
        {"GET", std::regex(R"(/api/([a-z]+)(?:/([^/]+))?/list)"), &Api::list},
        {"GET", std::regex(R"(/api/([a-z]+)(?:/([^/]+))?/([a-z_]+))"), &Api::run},
        {"POST", std::regex(R"(/api/([a-z]+)(?:/([^/]+))?/([a-z_]+))"), &Api::run},
    };
    return ROUTES;
}

std::optional<HttpResponse> Api::admit(const HttpRequest& rq) {
    if (std::optional<Refusal> r = checkHost(gate_, rq)) return errorResponse(r->status, r->error);
    if (rq.method != "GET" && rq.method != "HEAD" && rq.method != "POST")
        return errorResponse(405, "only GET and POST are served");
    if (rq.path.rfind("/api/", 0) != 0) return std::nullopt;
    // The login request brings the token to be checked, not one that is.
    const GateConfig& gate = rq.path == "/api/login" ? gateWithoutToken_ : gate_;
    if (std::optional<Refusal> r = checkApi(gate, rq)) return errorResponse(r->status, r->error);
    if (rq.method != "POST") return std::nullopt;
    std::optional<Refusal> r =
        checkBodyType(rq, isUploadPath(rq.path) ? MULTIPART_TYPE : JSON_TYPE);
    if (r) return errorResponse(r->status, r->error);
    return std::nullopt;
}

HttpResponse Api::handle(const HttpRequest& rq) {
    if (rq.path.rfind("/api/", 0) != 0) {
        const PageAsset* asset = rq.method != "POST" ? pageAsset(rq.path) : nullptr;
        if (!asset) return errorResponse(404, "no such page or API request");
        HttpResponse res;
        res.contentType = asset->contentType;
        res.body.assign(asset->data, asset->size);
        return res;
    }
    const std::string method = rq.method == "HEAD" ? "GET" : rq.method;
    std::smatch m;
    for (const Route& route : routes()) {
        if (method != route.method || !std::regex_match(rq.path, m, route.pattern)) continue;
        Groups groups;
        for (size_t i = 0; i < m.size(); ++i) groups.push_back(m[i].matched ? m[i].str() : "");
        return (this->*route.handler)(rq, groups);
    }
    return errorResponse(404, "no such page or API request");
}

RunReport Api::runOperation(const Operation& op) {
    std::vector<std::string> argv = {programPath(toolInfo(op.kind).program)};
    argv.insert(argv.end(), op.args.begin(), op.args.end());
    int limit = limitMs(op);
    RunResult r = runProgram(argv, std::chrono::milliseconds(limit), &stopping_);
    return reportRun(op, r, limit);
}

// kelto_hexcheck on a saved image.
ImageCheck Api::hexcheck(const std::string& path) {
    RunResult r = runProgram({programPath(IMAGE_CHECK_PROGRAM), path},
                             std::chrono::milliseconds(IMAGE_CHECK_LIMIT_MS), &stopping_);
    return imageCheckOf(r);
}

HttpResponse Api::run(const HttpRequest& rq, const Groups& g) {
    Request request;
    if (std::optional<HttpResponse> refused = target(g, request.kind, request.device))
        return *refused;
    request.action = g[3];
    request.write = rq.method == "POST";
    std::string error;
    if (request.write) {
        std::optional<json> body = parseJsonBody(rq.body, error);
        if (!body) return errorResponse(400, error);
        request.body = std::move(*body);
    }
    std::optional<Operation> op = buildOperation(request, error);
    if (!op) return errorResponse(400, error);
    std::shared_ptr<Claim> held = claims_.claim(op->kind, op->devices, false, error);
    if (!held) return errorResponse(409, error);
    return runResponse(runOperation(*op));
}

// `list` or `list ID`: claims no device, and shares a listing that is
// already running (listings.h). The document adds "shared" (true when it is
// that run's) and "update_running" (the update of this kind that runs now,
// whose device is in its bootloader and so not listed, or null).
HttpResponse Api::list(const HttpRequest&, const Groups& g) {
    Request request{Kind::Lumabar, 0, "list", false, {}};
    if (std::optional<HttpResponse> refused = target(g, request.kind, request.device))
        return *refused;
    std::string error;
    std::optional<Operation> op = buildOperation(request, error);
    if (!op) return errorResponse(400, error);
    Listings::Outcome listed =
        listings_.run(*op, [this](const Operation& o) { return runOperation(o); });
    json doc = listed.report.doc;
    doc["shared"] = listed.shared;
    doc["update_running"] = jobs_.running(request.kind);
    return jsonResponse(httpStatus(listed.report.end), doc);
}

HttpResponse Api::hexcheckUpload(const HttpRequest& rq, const Groups&) {
    if (std::optional<HttpResponse> refused = checkUpload(rq)) return *refused;
    std::string error;
    std::shared_ptr<TempFile> saved = uploads_.save(rq.fileContent, error);
    if (!saved) return errorResponse(500, error);
    ImageCheck check = hexcheck(saved->path);
    hidePath(check.doc, saved->path, rq.fileName);
    check.doc["file"] = rq.fileName;
    return jsonResponse(httpStatus(check.verdict), check.doc);
}

// `bootcheck`: 200 with {"bootcheck": ...} in "result", 502 when it failed.
RunReport Api::runBootcheck(Kind kind) {
    Operation op;
    op.kind = kind;
    op.args = {BOOT_CHECK_WORD};
    op.mandatedMs = bootCheckWaitsMs(toolInfo(kind).presenceMs);
    return runOperation(op);
}

// The bootloader guard before an update by ID (the caller holds the update
// claim): a refusal (409) when a device of the kind sits in its bootloader,
// where it would take the update's pages too, or when the tool's own update
// lock is held. Otherwise `said` is what the check said: "clear",
// "unchecked", or "failed" when the check itself gave no answer.
std::optional<HttpResponse> Api::guardBootloader(Kind kind, std::string& said) {
    RunReport check = runBootcheck(kind);
    const json& result = check.doc["result"];
    said = result.is_object() ? textMember(result, BOOT_CHECK_WORD, "failed") : "failed";
    if (check.doc["exit_status"] == json(FIRMWARE_UPDATE_RUNNING))
        return errorResponse(409, statusWords(FIRMWARE_UPDATE_RUNNING));
    if (said != BOOT_CHECK_FOUND) {
        if (said != BOOT_CHECK_CLEAR && said != BOOT_CHECK_UNCHECKED) said = "failed";
        return std::nullopt;
    }
    std::string device = toolInfo(kind).device;
    json doc = {{"error", "A " + device + " sits in its bootloader (firmware " +
                              textMember(result, "firmware", "?") +
                              "); it would take these pages too. Recover it first with the "
                              "recovery form."},
                {"bootcheck", result}};
    return jsonResponse(409, doc);
}

// GET /api/KIND/bootcheck: whether a device of the kind sits in its
// bootloader. Takes the update claim, so it is refused (409) while an
// update runs (its device then sits in its bootloader on purpose).
HttpResponse Api::bootcheck(const HttpRequest&, const Groups& g) {
    Kind kind;
    int device;
    if (std::optional<HttpResponse> refused = target(g, kind, device)) return *refused;
    std::string error;
    std::shared_ptr<Claim> held = claims_.claim(kind, {}, true, error);
    if (!held) return errorResponse(409, error);
    ++bootchecks_;
    RunReport report = runBootcheck(kind);
    held.reset();
    --bootchecks_;
    return runResponse(report);
}

// The update claim of `devices` of `kind`. While a bootloader check (GET
// .../bootcheck, which the page runs on Refresh) holds it, it is waited for,
// up to the longest such check and the margin; null with `error` otherwise.
std::shared_ptr<Claim> Api::claimUpdate(Kind kind, const std::vector<int>& devices,
                                        std::string& error) {
    int longest = std::max(toolInfo(Kind::Lumabar).presenceMs, toolInfo(Kind::Torvexc).presenceMs);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(bootCheckWaitsMs(longest) + config_.marginMs);
    for (;;) {
        std::shared_ptr<Claim> held = claims_.claim(kind, devices, true, error);
        if (held || bootchecks_ == 0 || std::chrono::steady_clock::now() > until) return held;
        std::this_thread::sleep_for(std::chrono::milliseconds(BOOTCHECK_POLL_MS));
    }
}

// An update of `device` (0: the recovery form) or of the devices of `batch`
// one after another: claims them and the bus, checks the image, runs the
// bootloader guard (not for the recovery form, which looks for that very
// device), and starts the job: 202 with its document.
HttpResponse Api::startUpdate(const HttpRequest& rq, Kind kind, int device,
                              const std::vector<int>& batch) {
    std::string error;
    std::vector<int> devices = batch;
    if (device) devices.push_back(device);
    std::shared_ptr<Claim> held = claimUpdate(kind, devices, error);
    if (!held) return errorResponse(409, error);
    std::shared_ptr<TempFile> saved = uploads_.save(rq.fileContent, error);
    if (!saved) return errorResponse(500, error);

    ImageCheck check = hexcheck(saved->path);
    hidePath(check.doc, saved->path, rq.fileName);
    if (check.verdict != ImageVerdict::Accepted) {
        check.doc["file"] = rq.fileName;
        return jsonResponse(httpStatus(check.verdict), check.doc);
    }
    std::string said;
    if (!devices.empty())
        if (std::optional<HttpResponse> refused = guardBootloader(kind, said)) return *refused;
    UpdateStart update{kind,
                       device,
                       programPath(toolInfo(kind).program),
                       check.doc["result"]["pages"].get<int>(),
                       config_.recoverySearchMs,
                       config_.marginMs,
                       rq.fileName,
                       check.doc["result"],
                       batch,
                       listMs(kind, 1) + config_.marginMs,
                       listMs(kind, BUS_IDS) + config_.marginMs,
                       said};
    std::shared_ptr<Job> job = jobs_.start(update, saved, held, error);
    if (!job) return errorResponse(500, error);
    return jsonResponse(202, Jobs::document(*job));
}

HttpResponse Api::firmware(const HttpRequest& rq, const Groups& g) {
    Kind kind;
    int device;
    if (std::optional<HttpResponse> refused = target(g, kind, device)) return *refused;
    if (std::optional<HttpResponse> refused = checkUpload(rq)) return *refused;
    return startUpdate(rq, kind, device, {});
}

// POST /api/KIND/firmware-batch: the multipart "file" and "ids" ("4,5").
HttpResponse Api::firmwareBatch(const HttpRequest& rq, const Groups& g) {
    Kind kind;
    int device;
    if (std::optional<HttpResponse> refused = target(g, kind, device)) return *refused;
    if (std::optional<HttpResponse> refused = checkUpload(rq)) return *refused;
    std::string error;
    std::optional<std::vector<int>> ids = parseBatchIds(rq.fields, error);
    if (!ids) return errorResponse(400, error);
    return startUpdate(rq, kind, 0, *ids);
}

HttpResponse Api::job(const HttpRequest&, const Groups& g) {
    std::shared_ptr<Job> found = isJobId(g[1]) ? jobs_.find(g[1]) : nullptr;
    if (!found) return errorResponse(404, "no such update (finished updates are kept a while)");
    return jsonResponse(200, Jobs::document(*found));
}

HttpResponse Api::jobList(const HttpRequest&, const Groups&) {
    return jsonResponse(200, jobs_.list());
}

HttpResponse Api::info(const HttpRequest&, const Groups&) {
    std::string error;
    Operation op = *buildOperation({Kind::Lumabar, 0, "version", false, {}}, error);
    RunReport version = runOperation(op);
    json lib =
        version.doc["result"].is_object() ? version.doc["result"].value("version", json()) : json();
    return jsonResponse(200, {{"bus", busText()},
                              {"library_version", lib},
                              {"server_version", SERVER_VERSION},
                              {"max_image_bytes", MAX_IMAGE_BYTES},
                              {"torvexc_settings", torvexcSettings()}});
}

HttpResponse Api::contract(const HttpRequest&, const Groups&) {
    return jsonResponse(200, contractDocument());
}

// {"token": TOKEN}: the page's cookie for the rest of the browser session.
HttpResponse Api::login(const HttpRequest& rq, const Groups&) {
    if (gate_.token.empty()) return jsonResponse(200, {{"token_needed", false}});
    std::string error;
    std::optional<json> body = parseJsonBody(rq.body, error);
    if (!body) return errorResponse(400, error);
    const json* given = body->is_object() && body->contains("token") ? &(*body)["token"] : nullptr;
    if (!given || !given->is_string() || !tokenMatches(gate_.token, given->get<std::string>()))
        return errorResponse(401, "that is not this server's token");
    HttpResponse res = jsonResponse(200, {{"token_needed", true}});
    res.headers.push_back({"Set-Cookie", std::string(TOKEN_COOKIE) + "=" + gate_.token +
                                             "; HttpOnly; SameSite=Strict; Path=/"});
    return res;
}

// The listings (shared with GET /api/KIND/list), tool runs and claims of
// the backup and the restore (backup.h).
BusAccess Api::busAccess() {
    BusAccess bus;
    bus.list = [this](Kind kind) {
        std::string error;
        Operation op = *buildOperation({kind, 0, LIST_WORD, false, {}}, error);
        return listings_.run(op, [this](const Operation& o) { return runOperation(o); }).report;
    };
    bus.run = [this](const Operation& op) { return runOperation(op); };
    bus.claims = &claims_;
    return bus;
}

// 200 with the document, or 502 when a listing failed (other than by
// hearing nobody).
HttpResponse Api::backup(const HttpRequest&, const Groups&) {
    BusOutcome saved =
        saveBackup(busAccess(), utcText(std::chrono::system_clock::now(), UtcDigits::Seconds));
    return jsonResponse(saved.listed ? 200 : 502, saved.doc);
}

// 400 for a body that is wrong (nothing is run), 502 when a listing failed,
// else 200 with the restore's report.
HttpResponse Api::restore(const HttpRequest& rq, const Groups&) {
    std::string error;
    std::optional<json> body = parseJsonBody(rq.body, error, MAX_RESTORE_BODY_BYTES);
    if (!body) return errorResponse(400, error);
    std::optional<RestorePlan> plan = parseRestore(*body, error);
    if (!plan) return errorResponse(400, error);
    BusOutcome restored = kelto::web::restore(busAccess(), *plan);
    return jsonResponse(restored.listed ? 200 : 502, restored.doc);
}

// --- starting and stopping --------------------------------------------------------------

// The Host names the gate lets in.
GateConfig gateFor(const ServerConfig& config, const Listener& l, const std::string& token) {
    GateConfig gate;
    gate.port = l.port;
    gate.hosts = {"127.0.0.1", "localhost", "[::1]"};
    if (!l.wildcard)
        gate.hosts.push_back(l.address.find(':') == std::string::npos ? l.address
                                                                      : "[" + l.address + "]");
    for (const std::string& name : config.allowHosts) gate.hosts.push_back(lowerCase(name));
    gate.anyInterface = l.wildcard;
    gate.token = token;
    return gate;
}

// The token a server on `l` asks for ("" for none); false after a message.
bool tokenFor(const ServerConfig& config, const Listener& l, std::string& token) {
    if (config.tokenFile.empty()) {
        if (l.loopback) return true;
        if (config.noAuth) {
            std::fprintf(stderr,
                         "kelto_web: warning: listening on %s without a token (--no-auth): "
                         "anyone who reaches this address can drive the devices\n",
                         l.address.c_str());
            return true;
        }
        std::fprintf(stderr,
                     "kelto_web: %s is not a loopback address: give --token-file FILE (made with "
                     "a new token when missing), or --no-auth to serve without one\n",
                     l.address.c_str());
        return false;
    }
    std::string error;
    bool made = false;
    if (!loadOrCreateToken(config.tokenFile, &token, &made, &error)) {
        std::fprintf(stderr, "kelto_web: %s\n", error.c_str());
        return false;
    }
    if (made) std::fprintf(stderr, "kelto_web: a new token is in %s\n", config.tokenFile.c_str());
    return true;
}

HttpLimits limits() {
    HttpLimits l;
    l.fileBytes = MAX_IMAGE_BYTES;
    l.uploadBytes = MAX_IMAGE_BYTES + MULTIPART_OVERHEAD_BYTES;
    l.jsonBytes = MAX_JSON_BODY_BYTES;
    l.largeJsonPath = "/api/restore";
    l.largeJsonBytes = MAX_RESTORE_BODY_BYTES;
    return l;
}

sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Serves on `l` until SIGINT or SIGTERM.
int serve(const ServerConfig& config, const Listener& l, const std::string& token,
          sigset_t stopSignals) {
    UploadDir uploads;
    Api api(config, gateFor(config, l, token), uploads);
    std::string error;
    const std::string stateDir = takeStateDir(config.stateDir, error);
    if (stateDir.empty() || !uploads.create(stateDir + "/uploads", error) ||
        !api.openJobs(stateDir, error)) {
        std::fprintf(stderr, "kelto_web: %s\n", error.c_str());
        return 1;
    }
    HttpServer server(api);
    if (!server.start(l.fd, limits(), &error)) {
        std::fprintf(stderr, "kelto_web: %s\n", error.c_str());
        return 1;
    }
    const bool ipv6 = config.host.find(':') != std::string::npos;
    std::printf("kelto_web: serving http://%s%s%s:%d/ (%s)\n", ipv6 ? "[" : "", config.host.c_str(),
                ipv6 ? "]" : "", l.port, busText().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stopAccepting();
    api.stop();
    api.waitForJobs();
    server.stop();
    return 0;
}

}  // namespace

int runServer(const ServerConfig& config) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals = blockStopSignals();
    std::string error;
    Listener l = listenOn(config.host, config.port, &error);
    if (l.fd < 0) {
        std::fprintf(stderr, "kelto_web: %s\n", error.c_str());
        return 1;
    }
    std::string token;
    if (!tokenFor(config, l, token)) {
        close(l.fd);
        return 1;
    }
    return serve(config, l, token, stopSignals);
}

}  // namespace kelto::web

#include "server.h"

#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "claims.h"
#include "contract.h"
#include "job_files.h"
#include "jobs.h"
#include "operations.h"
#include "page_assets.h"
#include "state_dir.h"
#include "uploads.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr int HEXCHECK_LIMIT_MS = 10000;
constexpr int HTTP_THREADS = 32;  // a page reads many rows at once, each waiting on a tool
constexpr size_t MULTIPART_OVERHEAD_BYTES = 16 * 1024;
constexpr int MAX_FILE_NAME_BYTES = 255;
constexpr char SERVER_VERSION[] = "0.1.0";
constexpr char SELF_PROGRAM[] = "/proc/self/exe";  // started again as an update's supervisor

// --- responses ----------------------------------------------------------------

void sendJson(httplib::Response& res, int status, const json& doc) {
    res.status = status;
    res.set_content(toText(doc), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, {{"error", message}});
}

// Kind and device of /api/KIND[/ID]/...; false when the response is sent.
bool target(const httplib::Request& req, httplib::Response& res, Kind& kind, int& device) {
    std::optional<Kind> k = parseKind(req.matches[1]);
    if (!k) {
        sendError(res, 404,
                  "unknown device kind \"" + req.matches[1].str() + "\" (" +
                      toolInfo(Kind::Lumabar).kind + ", " + toolInfo(Kind::Torvexc).kind + ")");
        return false;
    }
    kind = *k;
    device = 0;
    if (req.matches[2].matched) {
        std::optional<int> id = parseDeviceId(req.matches[2]);
        if (!id) {
            sendError(res, 400,
                      "device ID \"" + req.matches[2].str() +
                          "\": " + std::to_string(MIN_DEVICE_ID) + " to " +
                          std::to_string(MAX_DEVICE_ID) + " is needed");
            return false;
        }
        device = *id;
    }
    return true;
}

// A file name as the browser gives it: a plain name, no directory part.
bool checkFileName(const std::string& name, std::string& error) {
    bool bad = name.empty() || name.size() > MAX_FILE_NAME_BYTES || name == "." || name == "..";
    for (unsigned char c : name) bad = bad || c == '/' || c == '\\' || c < 0x20 || c == 0x7F;
    if (bad) error = "the file name must be a plain name without a directory part";
    return !bad;
}

std::string tooLarge() {
    return "the image is larger than " + std::to_string(MAX_IMAGE_BYTES) +
           " bytes, the most the loader can place";
}

// The uploaded image of the multipart field "file"; false when the response
// is sent.
bool upload(const httplib::Request& req, httplib::Response& res, httplib::MultipartFormData& file) {
    if (!req.is_multipart_form_data() || !req.has_file("file")) {
        sendError(res, 400, "upload the image as the multipart form field \"file\"");
        return false;
    }
    file = req.get_file_value("file");
    std::string error;
    if (!checkFileName(file.filename, error)) {
        sendError(res, 400, error);
        return false;
    }
    if (file.content.size() > MAX_IMAGE_BYTES) {
        sendError(res, 413, tooLarge());
        return false;
    }
    return true;
}

std::string busText() {
    const char* bus = std::getenv("KELTO_CAN_BUS");
    if (!bus || !*bus) return "embedded simulated bus (KELTO_CAN_BUS unset)";
    return std::string("KELTO_CAN_BUS=") + bus;
}

// --- the API ------------------------------------------------------------------------

// What the server owns while it serves: its configuration, the claims of the
// runs, the update jobs, the uploads' directory, and whether it is stopping.
class Api {
  public:
    Api(const ServerConfig& config, UploadDir& uploads) : config_(config), uploads_(uploads) {}

    void routes(httplib::Server& server);

    // Takes up the update jobs of the state directory.
    bool openJobs(const std::string& stateDir, std::string& error) {
        return jobs_.open(stateDir, SELF_PROGRAM, claims_, error);
    }

    // Running tools are killed, except the updates', which run to their end.
    void stop() { stopping_ = true; }
    void waitForJobs() { jobs_.waitForAll(); }

  private:
    void handleRun(const httplib::Request& req, httplib::Response& res, bool write);
    void handleHexcheck(const httplib::Request& req, httplib::Response& res);
    void handleFirmware(const httplib::Request& req, httplib::Response& res);
    void handleJob(const httplib::Request& req, httplib::Response& res);
    void handleJobs(const httplib::Request& req, httplib::Response& res);
    void handleInfo(const httplib::Request& req, httplib::Response& res);

    std::string programPath(const std::string& program) const {
        return config_.toolsDir + "/" + program;
    }
    int limitMs(const Operation& op) const { return op.mandatedMs + config_.marginMs; }
    RunReport runOperation(const Operation& op, const LineSink& onLine = {});
    RunReport hexcheck(const std::string& path);

    const ServerConfig config_;
    UploadDir& uploads_;
    std::atomic<bool> stopping_{false};
    Claims claims_;
    Jobs jobs_;
};

RunReport Api::runOperation(const Operation& op, const LineSink& onLine) {
    std::vector<std::string> argv = {programPath(toolInfo(op.kind).program)};
    argv.insert(argv.end(), op.args.begin(), op.args.end());
    int limit = limitMs(op);
    RunResult r = runProgram(argv, std::chrono::milliseconds(limit), onLine, &stopping_);
    return reportRun(op, r, limit);
}

// kelto_hexcheck on a saved image: 200 with its summary, 400 with the
// loader's message when it rejects the file.
RunReport Api::hexcheck(const std::string& path) {
    RunResult r = runProgram({programPath("kelto_hexcheck"), path},
                             std::chrono::milliseconds(HEXCHECK_LIMIT_MS), {}, &stopping_);
    json doc = {{"stdout", r.out}, {"stderr", r.err}};
    json summary = json::parse(r.out, nullptr, false);
    bool ok = r.exited && r.exitStatus == 0 && summary.is_object() && summary.contains("pages");
    if (ok) {
        doc["result"] = summary;
        return {200, doc};
    }
    bool rejected = r.exited && r.exitStatus == 1;
    size_t end = r.err.find_last_not_of("\r\n");
    doc["error"] = rejected    ? r.err.substr(0, end == std::string::npos ? 0 : end + 1)
                   : r.started ? "kelto_hexcheck failed on the image"
                               : r.startError;
    return {rejected ? 400 : 502, doc};
}

void Api::handleRun(const httplib::Request& req, httplib::Response& res, bool write) {
    Request rq;
    if (!target(req, res, rq.kind, rq.device)) return;
    rq.action = req.matches[3];
    rq.write = write;
    if (write) {
        rq.body = json::parse(req.body, nullptr, false);
        if (rq.body.is_discarded())
            return sendError(res, 400, "the request body is not valid JSON");
    }
    std::string error;
    std::optional<Operation> op = buildOperation(rq, error);
    if (!op) return sendError(res, 400, error);
    std::shared_ptr<Claim> held = claims_.claim(op->kind, op->devices, false, error);
    if (!held) return sendError(res, 409, error);
    RunReport report = runOperation(*op);
    sendJson(res, report.httpStatus, report.doc);
}

void Api::handleHexcheck(const httplib::Request& req, httplib::Response& res) {
    httplib::MultipartFormData file;
    if (!upload(req, res, file)) return;
    std::string error;
    std::shared_ptr<TempFile> saved = uploads_.save(file.content, error);
    if (!saved) return sendError(res, 500, error);
    RunReport report = hexcheck(saved->path);
    hidePath(report.doc, saved->path, file.filename);
    report.doc["file"] = file.filename;
    sendJson(res, report.httpStatus, report.doc);
}

void Api::handleFirmware(const httplib::Request& req, httplib::Response& res) {
    Kind kind;
    int device;
    if (!target(req, res, kind, device)) return;
    httplib::MultipartFormData file;
    if (!upload(req, res, file)) return;
    std::string error;
    std::vector<int> devices;
    if (device) devices.push_back(device);
    std::shared_ptr<Claim> held = claims_.claim(kind, devices, true, error);
    if (!held) return sendError(res, 409, error);
    std::shared_ptr<TempFile> saved = uploads_.save(file.content, error);
    if (!saved) return sendError(res, 500, error);

    RunReport check = hexcheck(saved->path);
    hidePath(check.doc, saved->path, file.filename);
    if (check.httpStatus != 200) {
        check.doc["file"] = file.filename;
        return sendJson(res, check.httpStatus, check.doc);
    }
    UpdateStart update{kind,
                       device,
                       programPath(toolInfo(kind).program),
                       check.doc["result"]["pages"].get<int>(),
                       config_.recoverySearchMs,
                       config_.marginMs,
                       file.filename,
                       check.doc["result"]};
    std::shared_ptr<Job> job = jobs_.start(update, saved, held, error);
    if (!job) return sendError(res, 500, error);
    sendJson(res, 202, Jobs::document(*job));
}

void Api::handleJob(const httplib::Request& req, httplib::Response& res) {
    std::string text = req.matches[1];
    std::shared_ptr<Job> job = isJobId(text) ? jobs_.find(text) : nullptr;
    if (!job)
        return sendError(
            res, 404,
            "no update " + text.substr(0, JOB_ID_DIGITS) + " (finished updates are kept a while)");
    sendJson(res, 200, Jobs::document(*job));
}

void Api::handleJobs(const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, jobs_.list());
}

void Api::handleInfo(const httplib::Request&, httplib::Response& res) {
    std::string error;
    Operation op = *buildOperation({Kind::Lumabar, 0, "version", false, {}}, error);
    RunReport version = runOperation(op);
    json lib =
        version.doc["result"].is_object() ? version.doc["result"].value("version", json()) : json();
    sendJson(res, 200,
             {{"bus", busText()},
              {"library_version", lib},
              {"server_version", SERVER_VERSION},
              {"max_image_bytes", MAX_IMAGE_BYTES},
              {"torvexc_settings", torvexcSettings()}});
}

// --- routes -------------------------------------------------------------------------

void servePage(httplib::Server& server) {
    for (const PageAsset& asset : PAGE_ASSETS) {
        std::string name = asset.name;
        auto handler = [asset](const httplib::Request&, httplib::Response& res) {
            res.set_content(asset.data, asset.size, asset.contentType);
            res.set_header("Cache-Control", "no-cache");
        };
        server.Get("/" + name, handler);
        if (name == "index.html") server.Get("/", handler);
    }
}

void errorHandlers(httplib::Server& server) {
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 413) return sendError(res, 413, tooLarge());
        sendError(res, res.status,
                  res.status == 404 ? "no such page or API request"
                                    : "HTTP status " + std::to_string(res.status));
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = std::string("internal error: ") + e.what();
            } catch (...) {
            }
            sendError(res, 500, what);
        });
}

void Api::routes(httplib::Server& server) {
    using httplib::Request;
    using httplib::Response;
    servePage(server);
    server.Get("/api/info", [this](const Request& q, Response& s) { handleInfo(q, s); });
    server.Get("/api/contract",
               [](const Request&, Response& s) { sendJson(s, 200, contractDocument()); });
    server.Post("/api/hexcheck", [this](const Request& q, Response& s) { handleHexcheck(q, s); });
    server.Get("/api/jobs", [this](const Request& q, Response& s) { handleJobs(q, s); });
    server.Get(R"(/api/jobs/([^/]+))", [this](const Request& q, Response& s) { handleJob(q, s); });
    server.Post(R"(/api/([a-z]+)(?:/([^/]+))?/firmware)",
                [this](const Request& q, Response& s) { handleFirmware(q, s); });
    server.Get(R"(/api/([a-z]+)(?:/([^/]+))?/([a-z_]+))",
               [this](const Request& q, Response& s) { handleRun(q, s, false); });
    server.Post(R"(/api/([a-z]+)(?:/([^/]+))?/([a-z_]+))",
                [this](const Request& q, Response& s) { handleRun(q, s, true); });
    errorHandlers(server);
}

// --- serving ----------------------------------------------------------------------------

bool loopback(const std::string& host) {
    return host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost";
}

// Stops the server on SIGINT or SIGTERM, which every other thread blocks.
// A stop before the listening loop has begun would be lost (the signal may
// come as soon as the serving line is out), so it waits for that loop, or
// for `listening` to turn false when listening ended on its own.
void stopOnSignal(httplib::Server& server, Api& api, sigset_t signals,
                  const std::atomic<bool>& listening) {
    int sig = 0;
    sigwait(&signals, &sig);
    api.stop();
    while (listening && !server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (listening) server.stop();
}

// The port listened on, or -1 after a message.
int bindServer(httplib::Server& server, const ServerConfig& config) {
    if (!loopback(config.host))
        std::fprintf(stderr,
                     "kelto_web: warning: listening on %s, reachable from other machines; "
                     "there is no authentication\n",
                     config.host.c_str());
    int port = config.port == 0
                   ? server.bind_to_any_port(config.host)
                   : (server.bind_to_port(config.host, config.port) ? config.port : -1);
    if (port <= 0)
        std::fprintf(stderr, "kelto_web: cannot listen on %s:%d\n", config.host.c_str(),
                     config.port);
    return port;
}

sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

}  // namespace

int runServer(const ServerConfig& config) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals = blockStopSignals();
    UploadDir uploads;
    Api api(config, uploads);
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(HTTP_THREADS); };
    server.set_payload_max_length(MAX_IMAGE_BYTES + MULTIPART_OVERHEAD_BYTES);
    api.routes(server);
    int port = bindServer(server, config);
    if (port <= 0) return 1;
    std::string error;
    std::string stateDir = takeStateDir(config.stateDir, error);
    if (stateDir.empty() || !uploads.create(stateDir + "/uploads", error) ||
        !api.openJobs(stateDir, error)) {
        std::fprintf(stderr, "kelto_web: %s\n", error.c_str());
        return 1;
    }
    std::printf("kelto_web: serving http://%s:%d/ (%s)\n", config.host.c_str(), port,
                busText().c_str());
    std::fflush(stdout);

    std::atomic<bool> listening{true};
    std::thread stopper(stopOnSignal, std::ref(server), std::ref(api), stopSignals,
                        std::cref(listening));
    server.listen_after_bind();
    listening = false;
    api.stop();
    if (server.is_running()) server.stop();
    api.waitForJobs();
    // The stopper waits for a signal that may never come when listening ended on its own.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}

}  // namespace kelto::web

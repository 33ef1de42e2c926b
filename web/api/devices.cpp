/*
 * Turns /api/KIND[/ID]/ACTION into a tool Request, builds an Operation from it and runs it through
 * ToolRunner. An operation that names no devices is shared with any identical run in progress, and
 * any other runs under a claim on its devices. deviceList builds the list operation the same way
 * and adds two fields to the shared listing's document.
 */
#include "api/devices.h"

#include <utility>

#include "api/answers.h"
#include "contract.h"
#include "http/json_body.h"
#include "tools/operations.h"

namespace kelto::web {

using nlohmann::json;

HttpResponse deviceRun(ApiContext& api, const HttpRequest& rq, const PathMatch& path) {
    Request request;
    if (std::optional<HttpResponse> refused = deviceTarget(path, request.kind, request.device))
        return *refused;
    request.action = path.get("action");
    // Only a POST is a write and has its JSON body parsed; a GET's body is ignored.
    request.write = rq.method == "POST";
    std::string error;
    if (request.write) {
        std::optional<json> body = parseJsonBody(rq.body, error);
        if (!body) return errorResponse(400, error);
        request.body = std::move(*body);
    }
    std::optional<Operation> op = buildOperation(request, error);
    if (!op) return errorResponse(400, error);
    // A read of the bus (scan, version) addresses no device: shared.
    if (op->devices.empty()) return runResponse(api.tools.shared(*op).report);
    // runClaimed gives nullopt when a device is already claimed, with the reason in error, which
    // becomes a 409.
    std::optional<RunReport> report = api.tools.runClaimed(*op, error);
    if (!report) return errorResponse(409, error);
    return runResponse(*report);
}

HttpResponse deviceList(ApiContext& api, const HttpRequest&, const PathMatch& path) {
    // The Lumabar kind is only a starting value that deviceTarget overwrites when the path is
    // accepted.
    Request request{Kind::Lumabar, 0, LIST_WORD, false, {}};
    if (std::optional<HttpResponse> refused = deviceTarget(path, request.kind, request.device))
        return *refused;
    std::string error;
    std::optional<Operation> op = buildOperation(request, error);
    if (!op) return errorResponse(400, error);
    Listings::Outcome listed = api.tools.shared(*op);
    json doc = listed.report.doc;
    // "shared" is true when this request joined a listing that was already running.
    doc["shared"] = listed.shared;
    doc["update_running"] = api.jobs.running(request.kind);
    // The status comes from how the listing's run ended; the two added fields do not change it.
    return jsonResponse(httpStatus(listed.report.end), doc);
}

}  // namespace kelto::web

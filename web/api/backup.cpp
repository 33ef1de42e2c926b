/*
 * Serves the backup and the restore of every device's settings by lending the server's listings,
 * tool runs and claims to the backup/ code through a BusAccess built for each request. Both answer
 * 200 when the bus was listed and 502 when it was not.
 */
#include "api/backup.h"

#include <chrono>

#include "backup/bus_backup.h"
#include "base/utc_time.h"
#include "contract.h"
#include "http/json_body.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// The server's listings (shared with GET /api/KIND/list), tool runs and
// claims, lent to the backup and the restore.
BusAccess busAccess(ApiContext& api) {
    // The lambdas hold a reference to api.tools, so the BusAccess must not outlive the ApiContext.
    BusAccess bus;
    ToolRunner& tools = api.tools;
    bus.list = [&tools](Kind kind) {
        std::string error;
        // Device 0 asks for the listing of the whole kind, the same operation GET /api/KIND/list
        // builds, so shared() can join a listing already running.
        Operation op = *buildOperation({kind, 0, LIST_WORD, false, {}}, error);
        return tools.shared(op).report;
    };
    bus.run = [&tools](const Operation& op) { return tools.run(op); };
    bus.claims = &api.claims;
    return bus;
}

}  // namespace

HttpResponse backupDevices(ApiContext& api, const HttpRequest&, const PathMatch&) {
    // The backup is stamped with the current UTC time to the second.
    const std::string time = utcText(std::chrono::system_clock::now(), UtcDigits::Seconds);
    BusOutcome saved = saveBackup(busAccess(api), time);
    return jsonResponse(saved.listed ? 200 : 502, saved.doc);
}

HttpResponse restoreDevices(ApiContext& api, const HttpRequest& rq, const PathMatch&) {
    std::string error;
    // The restore's body is read with the larger MAX_RESTORE_BODY_BYTES limit, not the default
    // JSON limit.
    std::optional<json> body = parseJsonBody(rq.body, error, MAX_RESTORE_BODY_BYTES);
    if (!body) return errorResponse(400, error);
    // The whole plan is parsed before anything runs, so a wrong document gets 400 and no device is
    // touched.
    std::optional<RestorePlan> plan = parseRestore(*body, error);
    if (!plan) return errorResponse(400, error);
    BusOutcome restored = kelto::web::restore(busAccess(api), *plan);
    return jsonResponse(restored.listed ? 200 : 502, restored.doc);
}

}  // namespace kelto::web

/*
 * Maps the ways a tool run or an update request can end to HTTP statuses and wraps their documents
 * in JSON responses. It also turns a path's "kind" and "id" captures into a target. deviceTarget
 * hands back any problem as a ready response, so every handler that calls it just returns that
 * response and otherwise goes on with the kind and device it filled in.
 */
#include "api/answers.h"

#include <string>

#include "contract.h"

namespace kelto::web {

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
    // A RunEnd value outside the named cases gets 500, because the switch has no default.
    return 500;
}

int httpStatus(UpdateResult result) {
    switch (result) {
        case UpdateResult::Started:
            return 202;
        case UpdateResult::ImageAccepted:
            return 200;
        case UpdateResult::ImageRejected:
            return 400;
        case UpdateResult::ImageFailed:
            return 502;
        case UpdateResult::Busy:
        case UpdateResult::InBootloader:
            return 409;
        case UpdateResult::Failed:
            return 500;
    }
    return 500;
}

HttpResponse runResponse(const RunReport& report) {
    return jsonResponse(httpStatus(report.end), report.doc);
}

HttpResponse updateResponse(const UpdateAnswer& answer) {
    return jsonResponse(httpStatus(answer.result), answer.doc);
}

std::optional<HttpResponse> deviceTarget(const PathMatch& path, Kind& kind, int& device) {
    // An unknown kind is a 404 that names the two kinds the tools know.
    std::optional<Kind> k = parseKind(path.get("kind"));
    if (!k)
        return errorResponse(404, std::string("unknown device kind; use ") +
                                      toolInfo(Kind::Lumabar).kind + " or " +
                                      toolInfo(Kind::Torvexc).kind);
    kind = *k;
    // Device is set to 0 before the ID is looked at, so a path without an ID leaves 0 rather than
    // whatever the caller held.
    device = 0;
    const std::string id = path.get("id");
    // An empty capture means the optional {id?} segment was absent, which is not an error.
    if (id.empty()) return std::nullopt;
    std::optional<int> parsed = parseDeviceId(id);
    // An ID that does not parse, or falls outside MIN_DEVICE_ID..MAX_DEVICE_ID, is a 400 that
    // states the range.
    if (!parsed)
        return errorResponse(400, "the device ID in the path must be " +
                                      std::to_string(MIN_DEVICE_ID) + " to " +
                                      std::to_string(MAX_DEVICE_ID));
    device = *parsed;
    return std::nullopt;
}

}  // namespace kelto::web

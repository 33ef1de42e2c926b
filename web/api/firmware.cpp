/*
 * Handles firmware uploads. It checks that the multipart "file" field is present and has a plain
 * UTF-8 name, then hands the file to Updates for an image check, a single-device update or a batch
 * update. The bootloader check takes no upload. Updates' answers go out through updateResponse,
 * with statuses such as 202, 400 or 409, and the bootloader check's run goes out through
 * runResponse.
 */
#include "api/firmware.h"

#include "api/answers.h"
#include "base/json_text.h"
#include "base/text.h"
#include "tools/operations.h"

namespace kelto::web {

namespace {

// Upper bound on the uploaded file name, in bytes.
constexpr size_t MAX_FILE_NAME_BYTES = 255;

// A file name as the browser gives it: a plain name, no directory part.
bool plainFileName(const std::string& name) {
    // Empty names, "." and "..", any '/' or '\\', and control characters are refused, so the name
    // holds no directory part.
    return !name.empty() && name.size() <= MAX_FILE_NAME_BYTES && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && !hasControlCharacter(name);
}

// The uploaded image of the multipart field "file"; a refusal otherwise.
std::optional<HttpResponse> checkUpload(const HttpRequest& rq) {
    if (!rq.hasFile)
        return errorResponse(400, "upload the image as the multipart form field \"file\"");
    if (!plainFileName(rq.fileName))
        return errorResponse(400, "the file name must be a plain name without a directory part");
    // UTF-8 is checked after the plain-name test, so a name such as "a/b" with bad bytes gets the
    // directory-part message.
    if (!isUtf8(rq.fileName)) return errorResponse(400, "the file name must be UTF-8 text");
    return std::nullopt;
}

}  // namespace

HttpResponse imageCheck(ApiContext& api, const HttpRequest& rq, const PathMatch&) {
    if (std::optional<HttpResponse> refused = checkUpload(rq)) return *refused;
    // An image check targets no device, so no path capture is read.
    return updateResponse(api.updates.checkImage(rq.fileName, rq.fileContent));
}

HttpResponse firmware(ApiContext& api, const HttpRequest& rq, const PathMatch& path) {
    UpdateRequest update;
    if (std::optional<HttpResponse> refused = deviceTarget(path, update.kind, update.device))
        return *refused;
    if (std::optional<HttpResponse> refused = checkUpload(rq)) return *refused;
    // Device stays 0 for the recovery form POST /api/KIND/firmware, whose {id?} capture is empty.
    update.fileName = rq.fileName;
    return updateResponse(api.updates.start(update, rq.fileContent));
}

HttpResponse firmwareBatch(ApiContext& api, const HttpRequest& rq, const PathMatch& path) {
    UpdateRequest update;
    if (std::optional<HttpResponse> refused = deviceTarget(path, update.kind, update.device))
        return *refused;
    if (std::optional<HttpResponse> refused = checkUpload(rq)) return *refused;
    std::string error;
    // The device IDs come from the form field "ids"; the batch route has no ID segment, so
    // update.device stays 0.
    std::optional<std::vector<int>> ids = parseBatchIds(rq.fields, error);
    if (!ids) return errorResponse(400, error);
    update.batch = *ids;
    update.fileName = rq.fileName;
    return updateResponse(api.updates.start(update, rq.fileContent));
}

HttpResponse bootcheck(ApiContext& api, const HttpRequest&, const PathMatch& path) {
    Kind kind;
    int device;
    // Only the kind matters here; the route has no ID, so device is 0 and unused.
    if (std::optional<HttpResponse> refused = deviceTarget(path, kind, device)) return *refused;
    std::string busy;
    std::optional<RunReport> report = api.updates.bootcheck(kind, busy);
    // nullopt means the bus is busy with an update, and busy holds the text for the 409.
    if (!report) return errorResponse(409, busy);
    return runResponse(*report);
}

}  // namespace kelto::web

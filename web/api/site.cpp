/*
 * ApiSite is the server's Site. admit() runs the gate's checks in a fixed order once a request's
 * headers are in, then handle() either serves an embedded page file or passes an /api/ request to
 * its route's handler. apiLimits() sets the body sizes: the image upload plus multipart room,
 * plain JSON, and the restore's larger JSON.
 */
#include "api/site.h"

#include <utility>

#include "api/backup.h"
#include "api/routes.h"
#include "api/session.h"
#include "http/json_body.h"
#include "http/page_assets.h"
#include "updates/uploads.h"

namespace kelto::web {

namespace {

// Room above MAX_IMAGE_BYTES for the multipart boundaries, part headers and other form fields.
constexpr size_t MULTIPART_OVERHEAD_BYTES = 16 * 1024;
constexpr char JSON_TYPE[] = "application/json";
constexpr char MULTIPART_TYPE[] = "multipart/form-data";
constexpr char NOT_FOUND[] = "no such page or API request";

bool isApi(const std::string& path) {
    // This is a prefix test, so "/api" without a trailing slash is treated as a page path and gets
    // 404 there.
    return path.rfind("/api/", 0) == 0;
}

// The page's file at `path`, or null.
const PageAsset* pageAsset(const std::string& path) {
    if (path.empty() || path[0] != '/') return nullptr;
    // "/" serves index.html, and any other path drops its leading slash; "/app.js" looks up
    // "app.js".
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    for (const PageAsset& asset : PAGE_ASSETS)
        if (name == asset.name) return &asset;
    return nullptr;
}

HttpResponse pageResponse(const HttpRequest& rq) {
    // A POST to a page path gets 404 rather than the file.
    const PageAsset* asset = rq.method != "POST" ? pageAsset(rq.path) : nullptr;
    if (!asset) return errorResponse(404, NOT_FOUND);
    HttpResponse res;
    res.contentType = asset->contentType;
    res.body.assign(asset->data, asset->size);
    return res;
}

std::optional<HttpResponse> refusal(const std::optional<Refusal>& r) {
    if (!r) return std::nullopt;
    return refusalResponse(*r);
}

// The Content-Type a POST request's body must have: its route's.
const char* bodyType(const std::string& path) {
    PathMatch ignored;
    const ApiRoute* route = findRoute("POST", path, ignored);
    // A POST path without an upload route, including one that matches no route at all, must carry
    // JSON; handle() later answers an unmatched path with 404.
    return route && route->body == RouteBody::Upload ? MULTIPART_TYPE : JSON_TYPE;
}

}  // namespace

ApiSite::ApiSite(ApiContext& api, GateConfig gate) : api_(api), gate_(std::move(gate)) {}

std::optional<HttpResponse> ApiSite::admit(const HttpRequest& rq) {
    // The Host check comes first and applies to page requests too.
    if (std::optional<Refusal> r = checkHost(gate_, rq)) return refusal(r);
    if (rq.method != "GET" && rq.method != "HEAD" && rq.method != "POST")
        return errorResponse(405, "only GET and POST are served");
    // Page requests skip the API's origin, credential and body checks.
    if (!isApi(rq.path)) return std::nullopt;
    if (std::optional<Refusal> r = checkApi(gate_, rq)) return refusal(r);
    // Session paths skip the credential check, so a login can bring the token it is asking to have
    // checked.
    if (!isSessionPath(rq.path))
        if (std::optional<Refusal> r = api_.access.admit(rq)) return refusal(r);
    // Only a POST has its Content-Type checked against its route's body type.
    if (rq.method != "POST") return std::nullopt;
    return refusal(checkBodyType(rq, bodyType(rq.path)));
}

HttpResponse ApiSite::handle(const HttpRequest& rq) {
    if (!isApi(rq.path)) return pageResponse(rq);
    PathMatch match;
    const ApiRoute* route = findRoute(rq.method, rq.path, match);
    // Methods other than GET, HEAD and POST were already refused with 405 in admit().
    if (!route) return errorResponse(404, NOT_FOUND);
    return route->handler(api_, rq, match);
}

HttpLimits apiLimits() {
    HttpLimits l;
    l.fileBytes = MAX_IMAGE_BYTES;
    l.uploadBytes = MAX_IMAGE_BYTES + MULTIPART_OVERHEAD_BYTES;
    l.jsonBytes = MAX_JSON_BODY_BYTES;
    // The restore path alone gets the larger JSON limit.
    l.largeJsonPath = RESTORE_PATH;
    l.largeJsonBytes = MAX_RESTORE_BODY_BYTES;
    return l;
}

}  // namespace kelto::web

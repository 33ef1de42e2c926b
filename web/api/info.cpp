/*
 * Answers GET /api/info with the bus description, the library version taken from a shared
 * `version` run, the server's version, the image size limit and the torvexc settings.
 */
#include "api/info.h"

#include "tools/operations.h"
#include "updates/uploads.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr char SERVER_VERSION[] = "0.1.0";

}  // namespace

HttpResponse info(ApiContext& api, const HttpRequest&, const PathMatch&) {
    std::string error;
    // Requests arriving together share one `version` run through shared().
    Operation op = *buildOperation({Kind::Lumabar, 0, "version", false, {}}, error);
    RunReport version = api.tools.shared(op).report;
    // The object test keeps value() from throwing when the run left no result object; lib is then
    // null, and the answer is still 200.
    json lib =
        version.doc["result"].is_object() ? version.doc["result"].value("version", json()) : json();
    return jsonResponse(200, {{"bus", api.busText},
                              {"library_version", lib},
                              {"server_version", SERVER_VERSION},
                              {"max_image_bytes", MAX_IMAGE_BYTES},
                              {"torvexc_settings", torvexcSettings()}});
}

}  // namespace kelto::web

/*
 * Lists the kept update jobs and returns one job's document by its ID.
 */
#include "api/jobs.h"

#include "updates/job_files.h"

namespace kelto::web {

HttpResponse jobList(ApiContext& api, const HttpRequest&, const PathMatch&) {
    return jsonResponse(200, api.jobs.list());
}

HttpResponse job(ApiContext& api, const HttpRequest&, const PathMatch& path) {
    const std::string id = path.get("job");
    // The ID's form is checked before the lookup, so a malformed ID gets the same 404 as an
    // unknown one.
    std::shared_ptr<Job> found = isJobId(id) ? api.jobs.find(id) : nullptr;
    if (!found) return errorResponse(404, "no such update (finished updates are kept a while)");
    return jsonResponse(200, jobDocument(*found));
}

}  // namespace kelto::web

// The update jobs' resource (no tool runs):
//   GET /api/jobs      -> {"jobs": [the kept jobs' documents, newest first]}
//   GET /api/jobs/ID   -> the job's document; 404 for an ID that is not a kept job's
#ifndef KELTO_WEB_API_JOBS_H
#define KELTO_WEB_API_JOBS_H

#include "api/context.h"

namespace kelto::web {

HttpResponse jobList(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse job(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

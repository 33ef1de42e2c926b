// What the API's handlers work with: the domain objects the server owns
// while it serves (serve.cpp makes them), and two facts of its start. Every
// handler has the same shape: it parses the request, asks one of these,
// and answers (answers.h).
//
//   HttpResponse deviceRun(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
#ifndef KELTO_WEB_API_CONTEXT_H
#define KELTO_WEB_API_CONTEXT_H

#include <string>

#include "http/access.h"
#include "http/message.h"
#include "http/routing.h"
#include "tools/claims.h"
#include "tools/tool_runner.h"
#include "updates/jobs.h"
#include "updates/update_start.h"
#include "watch/watch.h"

namespace kelto::web {

struct ApiContext {
    ToolRunner& tools;    // tool runs, shared listings, image checks
    Claims& claims;       // one run per device, one firmware update on the bus
    Jobs& jobs;           // the firmware updates' jobs
    Updates& updates;     // starting updates, the bootloader check
    Access& access;       // the token, the page's sessions, the wrong tokens' limits
    std::string busText;  // the bus the tools use, in words, for GET /api/info
    Watch& watch;         // the bus watch, one for every viewer
};

// A route's handler: `path` holds what the route's pattern captured.
using Handler = HttpResponse (*)(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

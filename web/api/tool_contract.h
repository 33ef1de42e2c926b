// What the tools take and what their exit statuses mean (no tool run):
//   GET /api/contract -> tools/tool_facts.h's contractDocument()
#ifndef KELTO_WEB_API_TOOL_CONTRACT_H
#define KELTO_WEB_API_TOOL_CONTRACT_H

#include "api/context.h"

namespace kelto::web {

HttpResponse contract(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

/*
 * Answers GET /api/contract with the tools' contract document, running no tool.
 */
#include "api/tool_contract.h"

#include "tools/tool_facts.h"

namespace kelto::web {

HttpResponse contract(ApiContext&, const HttpRequest&, const PathMatch&) {
    return jsonResponse(200, contractDocument());
}

}  // namespace kelto::web

// The API's routes: a table of method, path pattern (http/routing.h),
// handler and the body the request brings. The first route whose method
// and pattern fit a request takes it; a request none fits is answered 404
// "no such page or API request". HEAD is answered as GET.
//
//   findRoute("GET", "/api/lumabar/3/name", m)  -> the route of deviceRun; m.get("id") "3"
//   findRoute("GET", "/api/jobs/list", m)       -> the route of job (jobs/ comes first)
//   findRoute("POST", "/api/lumabar/firmware", m) -> firmware's, with an upload body
//   findRoute("PUT", "/api/info", m)            -> null
#ifndef KELTO_WEB_API_ROUTES_H
#define KELTO_WEB_API_ROUTES_H

#include <string>

#include "api/context.h"

namespace kelto::web {

// What a POST request's body must be (the gate checks its Content-Type).
enum class RouteBody { Json, Upload };

struct ApiRoute {
    const char* method;   // "GET" or "POST"
    const char* pattern;  // "/api/{kind:letters}/{id?}/list"
    Handler handler;
    RouteBody body;
};

// The route that takes `method` (HEAD as GET) and `path`, with what its
// pattern captured in `match`; null when none does.
const ApiRoute* findRoute(const std::string& method, const std::string& path, PathMatch& match);

}  // namespace kelto::web

#endif

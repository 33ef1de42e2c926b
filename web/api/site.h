// kelto_web's site: the page's files and the API (routes.h), behind the gate
// (http/gate.h). A request is admitted once its headers are in: its Host for
// every request, and for an /api/ request the page's header, its origin,
// its credential (http/access.h; but for the session's own requests, which
// need none) and the body type its route takes; then a page's file is
// served, or the route's handler answers.
//
//   ApiSite site(api, gate);  HttpServer server(site);  server.start(fd, apiLimits(), &err);
//   GET /             -> index.html       GET /api/nothing -> 404 "no such page or API request"
//   PUT /             -> 405              POST /api/hexcheck with a JSON body -> 403
#ifndef KELTO_WEB_API_SITE_H
#define KELTO_WEB_API_SITE_H

#include <optional>

#include "api/context.h"
#include "http/gate.h"
#include "http/site.h"

namespace kelto::web {

class ApiSite : public Site {
  public:
    // `api` must outlive the site.
    ApiSite(ApiContext& api, GateConfig gate);

    std::optional<HttpResponse> admit(const HttpRequest& rq) override;
    HttpResponse handle(const HttpRequest& rq) override;

  private:
    ApiContext& api_;
    const GateConfig gate_;
};

// The limits of the site's requests: an image of up to MAX_IMAGE_BYTES in an
// upload, JSON bodies of MAX_JSON_BODY_BYTES, and the restore's larger one.
HttpLimits apiLimits();

}  // namespace kelto::web

#endif

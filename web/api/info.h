// The server and the bus, for the page's footer:
//   GET /api/info -> {"bus": "KELTO_CAN_BUS=sim:/tmp/bus", "library_version": "..." (from
//                    `kelto_lumabar version`, a run shared with the requests that ask at
//                    the same time; null when it gave none), "server_version",
//                    "max_image_bytes", "torvexc_settings"}
#ifndef KELTO_WEB_API_INFO_H
#define KELTO_WEB_API_INFO_H

#include "api/context.h"

namespace kelto::web {

HttpResponse info(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

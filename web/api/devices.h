// The devices' resource: one tool run per request, on a device or on the bus.
//   GET  /api/KIND/scan, /api/KIND/version, /api/KIND/ID/FIELD  -> the run's document (the
//        bus's reads shared)
//   POST /api/KIND/ID/FIELD {"value": ...} (name, a setting), /blink, /id, /light
//   GET  /api/KIND/list, /api/KIND/ID/list -> a shared listing, with "shared" and
//        "update_running"
#ifndef KELTO_WEB_API_DEVICES_H
#define KELTO_WEB_API_DEVICES_H

#include "api/context.h"

namespace kelto::web {

// The run of /api/KIND[/ID]/ACTION under the claim of its devices: 400 for
// a request that is wrong, 409 while a device is busy, else the run's status.
// A read of the bus (scan, version) claims nothing and shares a run of the
// same read that is going on (tools/listings.h), without "shared".
HttpResponse deviceRun(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

// `list` or `list ID`: claims no device, and shares a listing that is
// already running (tools/listings.h). The document adds "shared" (true when
// it is that run's) and "update_running" (the update of this kind that runs
// now, whose device is in its bootloader and so not listed, or null).
HttpResponse deviceList(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

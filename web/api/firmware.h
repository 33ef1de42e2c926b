// The firmware resource: images checked, updates started, the bootloader
// check. An image comes as the multipart form field "file".
//   POST /api/hexcheck                 -> kelto_hexcheck's document with "file"
//   POST /api/KIND/ID/firmware         -> 202 with the update job's document
//   POST /api/KIND/firmware            -> the recovery form: the same
//   POST /api/KIND/firmware-batch      -> one job for the devices of the field "ids" ("4,5")
//   GET  /api/KIND/bootcheck           -> the run's document; 409 while an update runs
#ifndef KELTO_WEB_API_FIRMWARE_H
#define KELTO_WEB_API_FIRMWARE_H

#include "api/context.h"

namespace kelto::web {

HttpResponse imageCheck(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse firmware(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse firmwareBatch(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse bootcheck(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

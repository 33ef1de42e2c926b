// How the API answers: the HTTP status of each way a tool run, an image
// check or an update request can end, and the device a path names.
//
//   runResponse({RunEnd::TimedOut, doc})       -> 504 with doc
//   updateResponse({UpdateResult::Started, d}) -> 202 with d
//   deviceTarget("/api/{kind:letters}/{id?}/..." took kind "lumabar", id "60", kind, device)
//     -> 400 {"error":"the device ID in the path must be 1 to 59"}
//   deviceTarget(kind "sparkmax")              -> 404 {"error":"unknown device kind; use ..."}
#ifndef KELTO_WEB_API_ANSWERS_H
#define KELTO_WEB_API_ANSWERS_H

#include <optional>

#include "http/message.h"
#include "http/routing.h"
#include "tools/run_report.h"
#include "tools/tool_facts.h"
#include "updates/update_start.h"

namespace kelto::web {

// 200 succeeded, 502 failed, 504 timed out, 503 stopped, 500 not started.
int httpStatus(RunEnd end);

// 202 started, 200/400/502 the image accepted/rejected/not checked, 409
// busy or a device in its bootloader, 500 failed.
int httpStatus(UpdateResult result);

// The run's document with httpStatus(report.end).
HttpResponse runResponse(const RunReport& report);

// The answer's document with httpStatus(answer.result).
HttpResponse updateResponse(const UpdateAnswer& answer);

// The kind and device of /api/KIND[/ID]/...: the captures "kind" and "id"
// (device 0 when there is no ID); a refusal otherwise.
std::optional<HttpResponse> deviceTarget(const PathMatch& path, Kind& kind, int& device);

}  // namespace kelto::web

#endif

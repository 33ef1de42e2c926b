// The bus watch's resource (watch/watch.h): one kelto_watch for every viewer.
//   GET  /api/watch          -> 200 the watch's state (Watch::status)
//   POST /api/watch/start    {"seconds": N}, optional (1 to the server's --watch-s; default
//                            that) -> 200 {"started_now": true|false (one ran already), state};
//                            400 beyond the limit; 500 kelto_watch did not start
//   POST /api/watch/stop     -> 200 {"stopping": true|false (none ran), state}
//   GET  /api/watch/events   -> text/event-stream: every line of the watch so far, then
//                            each as it comes, as "id: WATCH:LINE" and "data: LINE"; a
//                            comment every WATCH_HEARTBEAT; ends after the watch's
//                            "ended" line. Last-Event-ID (of the same watch) resumes
//                            after that line. 503 past WATCH_VIEWERS viewers.
//   GET  /api/watch/log      -> the last watch's candump log (text/plain, an attachment)
//   GET  /api/watch/summary  -> its summary line (application/json, an attachment)
//   either one: 404 when the last watch left none.
#ifndef KELTO_WEB_API_WATCH_H
#define KELTO_WEB_API_WATCH_H

#include <chrono>

#include "api/context.h"

namespace kelto::web {

// How often a viewer that has had nothing gets a comment line: a viewer that
// has gone is noticed then. A stream that cannot send for WATCH_STREAM_IDLE
// is closed.
constexpr std::chrono::milliseconds WATCH_HEARTBEAT{5000};
constexpr unsigned WATCH_STREAM_IDLE_SECONDS = 30;

HttpResponse watchState(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse watchStart(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse watchStop(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse watchEvents(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse watchLog(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse watchSummary(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

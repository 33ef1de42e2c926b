/*
 * Holds the API's route table and finds the first route whose method and pattern fit a request, by
 * walking the table in order.
 */
#include "api/routes.h"

#include "api/backup.h"
#include "api/devices.h"
#include "api/firmware.h"
#include "api/info.h"
#include "api/jobs.h"
#include "api/session.h"
#include "api/tool_contract.h"
#include "api/watch.h"

namespace kelto::web {

namespace {

constexpr RouteBody JSON = RouteBody::Json;
constexpr RouteBody UPLOAD = RouteBody::Upload;

// Order decides which route wins, because the first fit is taken. The fixed paths come before the
// {kind:letters} patterns, so a path such as /api/watch/start, which could also fit the generic
// action pattern, reaches its own handler. /list and the firmware routes likewise come before
// {action:word}.
const ApiRoute ROUTES[] = {
    {"GET", "/api/info", info, JSON},
    {"GET", "/api/contract", contract, JSON},
    {"POST", LOGIN_PATH, login, JSON},
    {"POST", LOGOUT_PATH, logout, JSON},
    {"GET", SESSION_PATH, sessionState, JSON},
    {"GET", "/api/backup", backupDevices, JSON},
    {"POST", RESTORE_PATH, restoreDevices, JSON},
    {"POST", "/api/hexcheck", imageCheck, UPLOAD},
    {"GET", "/api/jobs", jobList, JSON},
    {"GET", "/api/jobs/{job}", job, JSON},
    {"GET", "/api/watch", watchState, JSON},
    {"POST", "/api/watch/start", watchStart, JSON},
    {"POST", "/api/watch/stop", watchStop, JSON},
    {"GET", "/api/watch/events", watchEvents, JSON},
    {"GET", "/api/watch/log", watchLog, JSON},
    {"GET", "/api/watch/summary", watchSummary, JSON},
    {"POST", "/api/{kind:letters}/{id?}/firmware", firmware, UPLOAD},
    {"POST", "/api/{kind:letters}/firmware-batch", firmwareBatch, UPLOAD},
    {"GET", "/api/{kind:letters}/bootcheck", bootcheck, JSON},
    {"GET", "/api/{kind:letters}/{id?}/list", deviceList, JSON},
    {"GET", "/api/{kind:letters}/{id?}/{action:word}", deviceRun, JSON},
    {"POST", "/api/{kind:letters}/{id?}/{action:word}", deviceRun, JSON},
};

}  // namespace

const ApiRoute* findRoute(const std::string& method, const std::string& path, PathMatch& match) {
    // HEAD is matched as GET, so every GET route also answers HEAD.
    const std::string asked = method == "HEAD" ? "GET" : method;
    for (const ApiRoute& route : ROUTES)
        if (asked == route.method && matchPath(route.pattern, path, match)) return &route;
    return nullptr;
}

}  // namespace kelto::web

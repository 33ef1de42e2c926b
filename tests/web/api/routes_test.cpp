// The API's route table: which handler takes each request the page and the
// tests send, which requests no route takes (404), and which POST routes
// take an upload rather than a JSON body.
#include "api/routes.h"

#include <gtest/gtest.h>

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

// A null handler means no route, which is answered 404. A job ID is any single segment, so "999"
// and "list" reach job too. HEAD finds the same handlers as GET for info and watch events, and
// only hexcheck, firmware and firmware-batch take an upload.
TEST(WebRoutes, EachRequestFindsItsHandler) {
    const std::string JOB = "/api/jobs/72098fb0ab3ee0cc32c4a16b15a71e44";
    const struct {
        const char* method;
        std::string path;
        Handler handler;  // null: 404
        RouteBody body;
    } cases[] = {
        {"GET", "/api/info", info, RouteBody::Json},
        {"HEAD", "/api/info", info, RouteBody::Json},
        {"POST", "/api/info", nullptr, RouteBody::Json},
        {"GET", "/api/contract", contract, RouteBody::Json},
        {"POST", "/api/login", login, RouteBody::Json},
        {"GET", "/api/login", nullptr, RouteBody::Json},
        {"GET", "/api/backup", backupDevices, RouteBody::Json},
        {"POST", "/api/restore", restoreDevices, RouteBody::Json},
        {"POST", "/api/hexcheck", imageCheck, RouteBody::Upload},
        {"GET", "/api/hexcheck", nullptr, RouteBody::Json},
        {"GET", "/api/jobs", jobList, RouteBody::Json},
        {"GET", JOB, job, RouteBody::Json},
        {"GET", "/api/jobs/999", job, RouteBody::Json},
        {"GET", "/api/jobs/list", job, RouteBody::Json},
        {"GET", "/api/watch", watchState, RouteBody::Json},
        {"POST", "/api/watch/start", watchStart, RouteBody::Json},
        {"GET", "/api/watch/start", deviceRun, RouteBody::Json},  // 404: no such kind
        {"POST", "/api/watch/stop", watchStop, RouteBody::Json},
        {"GET", "/api/watch/events", watchEvents, RouteBody::Json},
        {"HEAD", "/api/watch/events", watchEvents, RouteBody::Json},
        {"GET", "/api/watch/log", watchLog, RouteBody::Json},
        {"GET", "/api/watch/summary", watchSummary, RouteBody::Json},
        {"POST", "/api/watch/log", deviceRun, RouteBody::Json},
        {"POST", "/api/lumabar/3/firmware", firmware, RouteBody::Upload},
        {"POST", "/api/lumabar/firmware", firmware, RouteBody::Upload},
        {"POST", "/api/lumabar/61/firmware", firmware, RouteBody::Upload},
        {"POST", "/api/torvexc/firmware-batch", firmwareBatch, RouteBody::Upload},
        {"POST", "/api/torvexc/5/firmware-batch", nullptr, RouteBody::Json},
        {"GET", "/api/lumabar/bootcheck", bootcheck, RouteBody::Json},
        {"GET", "/api/lumabar/3/bootcheck", deviceRun, RouteBody::Json},
        {"GET", "/api/torvexc/list", deviceList, RouteBody::Json},
        {"GET", "/api/torvexc/5/list", deviceList, RouteBody::Json},
        {"GET", "/api/lumabar/scan", deviceRun, RouteBody::Json},
        {"POST", "/api/lumabar/scan", deviceRun, RouteBody::Json},
        {"GET", "/api/lumabar/3/name", deviceRun, RouteBody::Json},
        {"POST", "/api/torvexc/5/fault_time", deviceRun, RouteBody::Json},
        {"GET", "/api/sparkmax/scan", deviceRun, RouteBody::Json},
        {"GET", "/api/lumabar/05x/name", deviceRun, RouteBody::Json},
        {"GET", "/api/backup/x", deviceRun, RouteBody::Json},
        {"GET", "/api/nothing", nullptr, RouteBody::Json},
        {"GET", "/api/", nullptr, RouteBody::Json},
        {"GET", "/api/Lumabar/scan", nullptr, RouteBody::Json},
        {"GET", "/api/lumabar/scan/", nullptr, RouteBody::Json},
        {"GET", "/api/lumabar/3/4/name", nullptr, RouteBody::Json},
        {"PUT", "/api/lumabar/3/name", nullptr, RouteBody::Json},
    };
    for (const auto& c : cases) {
        PathMatch m;
        // findRoute fills m with the path's named captures, which the next test reads.
        const ApiRoute* route = findRoute(c.method, c.path, m);
        // Handlers compare as function pointers, so each row checks exactly which handler was
        // chosen.
        EXPECT_EQ(route ? route->handler : nullptr, c.handler) << c.method << " " << c.path;
        if (route) {
            EXPECT_EQ(route->body, c.body) << c.method << " " << c.path;
        }
    }
}

// The device route captures kind, ID and action. A route without an ID yields an empty "id", which
// deviceTarget turns into device 0.
TEST(WebRoutes, CapturesReachTheHandler) {
    PathMatch m;
    ASSERT_NE(findRoute("POST", "/api/lumabar/12/id", m), nullptr);
    EXPECT_EQ(m.get("kind"), "lumabar");
    EXPECT_EQ(m.get("id"), "12");
    EXPECT_EQ(m.get("action"), "id");
    ASSERT_NE(findRoute("GET", "/api/jobs/abc", m), nullptr);
    EXPECT_EQ(m.get("job"), "abc");
    ASSERT_NE(findRoute("POST", "/api/torvexc/firmware", m), nullptr);
    EXPECT_EQ(m.get("id"), "");
}

}  // namespace
}  // namespace kelto::web

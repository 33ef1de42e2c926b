// How the API answers: each ending of a run and of an update request has
// its status, and a path's kind and device ID are checked with words that
// say what is allowed.
#include "api/answers.h"

#include <gtest/gtest.h>

namespace kelto::web {
namespace {

using nlohmann::json;

// Each RunEnd has a fixed HTTP status. runResponse uses that status, and its body keeps the run
// document's "ok" as given.
TEST(WebAnswers, EveryEndingHasItsStatus) {
    const std::pair<RunEnd, int> runs[] = {
        {RunEnd::Succeeded, 200}, {RunEnd::Failed, 502},     {RunEnd::TimedOut, 504},
        {RunEnd::Stopped, 503},   {RunEnd::NotStarted, 500},
    };
    for (const auto& [end, status] : runs) {
        EXPECT_EQ(httpStatus(end), status);
        HttpResponse res = runResponse({end, {{"ok", end == RunEnd::Succeeded}}});
        EXPECT_EQ(res.status, status);
        EXPECT_EQ(json::parse(res.body)["ok"], end == RunEnd::Succeeded);
    }
    // Busy and InBootloader share 409, and Started is the only ending here answered 202.
    const std::pair<UpdateResult, int> updates[] = {
        {UpdateResult::Started, 202},       {UpdateResult::ImageAccepted, 200},
        {UpdateResult::ImageRejected, 400}, {UpdateResult::ImageFailed, 502},
        {UpdateResult::Busy, 409},          {UpdateResult::InBootloader, 409},
        {UpdateResult::Failed, 500},
    };
    for (const auto& [result, status] : updates) {
        EXPECT_EQ(httpStatus(result), status);
        EXPECT_EQ(updateResponse({result, json::object()}).status, status);
    }
}

// status 0 means the path is taken. An empty ID gives device 0, a leading zero is read ("07" is
// 7), and 0, 60, "-3", "05x" and a 1000-digit ID are all 400. A kind that is neither lumabar nor
// torvexc is 404.
TEST(WebAnswers, ThePathNamesAKindAndADeviceId) {
    const struct {
        const char* kind;
        std::string id;
        int status;  // 0: taken
        Kind want;
        int device;
    } cases[] = {
        {"lumabar", "", 0, Kind::Lumabar, 0},
        {"torvexc", "59", 0, Kind::Torvexc, 59},
        {"lumabar", "07", 0, Kind::Lumabar, 7},
        {"sparkmax", "3", 404, Kind::Lumabar, 0},
        {"lumabar", "60", 400, Kind::Lumabar, 0},
        {"lumabar", "05x", 400, Kind::Lumabar, 0},
        {"lumabar", std::string(1000, '1'), 400, Kind::Lumabar, 0},
        {"torvexc", "-3", 400, Kind::Lumabar, 0},
    };
    for (const auto& c : cases) {
        PathMatch path;
        path.set("kind", c.kind);
        path.set("id", c.id);
        // kind and device start at other values, so the checks show that deviceTarget wrote them
        // when it took the path.
        Kind kind = Kind::Lumabar;
        int device = -1;
        std::optional<HttpResponse> refused = deviceTarget(path, kind, device);
        EXPECT_EQ(refused ? refused->status : 0, c.status) << c.kind << " " << c.id;
        if (refused) continue;
        EXPECT_EQ(kind, c.want);
        EXPECT_EQ(device, c.device);
    }
    // The refusal bodies name what is allowed: the two kinds, and the range 1 to 59.
    PathMatch unknown;
    unknown.set("kind", "sparkmax");
    Kind kind;
    int device;
    EXPECT_EQ(json::parse(deviceTarget(unknown, kind, device)->body)["error"],
              "unknown device kind; use lumabar or torvexc");
    PathMatch outside;
    outside.set("kind", "lumabar");
    outside.set("id", "0");
    EXPECT_EQ(json::parse(deviceTarget(outside, kind, device)->body)["error"],
              "the device ID in the path must be 1 to 59");
}

}  // namespace
}  // namespace kelto::web

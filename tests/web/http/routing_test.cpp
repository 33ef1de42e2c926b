// Paths matched against patterns segment by segment: literals, captures of
// each kind, the optional segment, and paths that must not match.
#include "http/routing.h"

#include <gtest/gtest.h>

namespace kelto::web {
namespace {

// Each row gives a pattern, a path, whether it must fit, and what the captures "kind", "id" and
// "action" must then hold. A capture the pattern lacks, or an optional one left out, is expected
// to read as "". A trailing slash, a doubled slash, a missing leading slash or an empty path never
// fits.
TEST(WebRouting, PathsFitPatternsSegmentBySegment) {
    // Per the rows, "kind:letters" takes lowercase letters only ("Lumabar" and "4" fail). "id?"
    // may be skipped, so "/api/lumabar/scan" fits with id "". "action:word" takes "fault_time" but
    // not "firmware-batch". An untyped capture such as "{job}", or the id here, takes any
    // non-empty segment, "x-y" included.
    const char* const DEVICE = "/api/{kind:letters}/{id?}/{action:word}";
    const struct {
        const char* pattern;
        std::string path;
        bool fits;
        const char* kind;  // what "kind" took, and "id", "action"
        const char* id;
        const char* action;
    } cases[] = {
        {"/api/info", "/api/info", true, "", "", ""},
        {"/api/info", "/api/info/", false, "", "", ""},
        {"/api/info", "/api", false, "", "", ""},
        {"/api/info", "/api//info", false, "", "", ""},
        {"/api/info", "api/info", false, "", "", ""},
        {"/api/info", "", false, "", "", ""},
        {DEVICE, "/api/lumabar/3/name", true, "lumabar", "3", "name"},
        {DEVICE, "/api/lumabar/scan", true, "lumabar", "", "scan"},
        {DEVICE, "/api/torvexc/5/fault_time", true, "torvexc", "5", "fault_time"},
        {DEVICE, "/api/sparkmax/scan", true, "sparkmax", "", "scan"},
        {DEVICE, "/api/lumabar/x-y/name", true, "lumabar", "x-y", "name"},
        {DEVICE, "/api/Lumabar/scan", false, "", "", ""},
        {DEVICE, "/api/lumabar/firmware-batch", false, "", "", ""},
        {DEVICE, "/api/lumabar//name", false, "", "", ""},
        {DEVICE, "/api/lumabar/3/name/", false, "", "", ""},
        {DEVICE, "/api/lumabar/3/4/name", false, "", "", ""},
        {DEVICE, "/api/lumabar", false, "", "", ""},
        {DEVICE, "/api/4/scan", false, "", "", ""},
        {"/api/jobs/{job}", "/api/jobs/abc", true, "", "", ""},
        {"/api/jobs/{job}", "/api/jobs/", false, "", "", ""},
        {"/api/{kind:letters}/firmware-batch", "/api/lumabar/firmware-batch", true, "lumabar", "",
         ""},
    };
    for (const auto& c : cases) {
        PathMatch m;
        EXPECT_EQ(matchPath(c.pattern, c.path, m), c.fits) << c.pattern << " " << c.path;
        // Captures are checked only on a fit, since the rows set no expectation for what a refused
        // path leaves in the PathMatch.
        if (!c.fits) continue;
        EXPECT_EQ(m.get("kind"), c.kind) << c.path;
        EXPECT_EQ(m.get("id"), c.id) << c.path;
        EXPECT_EQ(m.get("action"), c.action) << c.path;
    }
}

TEST(WebRouting, ALongSegmentIsMatchedInOnePass) {
    PathMatch m;
    const std::string letters(100000, 'a');
    // A kind segment of 100000 letters must fit and come back whole in its capture.
    EXPECT_TRUE(
        matchPath("/api/{kind:letters}/{id?}/{action:word}", "/api/" + letters + "/scan", m));
    EXPECT_EQ(m.get("kind"), letters);
    const std::string digits(100000, '7');
    // The same PathMatch is reused, so this match must set "id" from its own path, here 100000
    // digits.
    EXPECT_TRUE(
        matchPath("/api/{kind:letters}/{id?}/{action:word}", "/api/lumabar/" + digits + "/x", m));
    EXPECT_EQ(m.get("id"), digits);
    // Only the last character of the long segment breaks the letters class, so the refusal depends
    // on the whole segment being examined.
    EXPECT_FALSE(matchPath("/api/{kind:letters}/scan", "/api/" + letters + "A/scan", m));
}

}  // namespace
}  // namespace kelto::web

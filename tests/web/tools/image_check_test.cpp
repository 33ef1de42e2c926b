// What kelto_hexcheck's run says of an image: accepted, rejected by the
// loader or for holding no page, or not checked.
#include "tools/image_check.h"

#include <gtest/gtest.h>

#include "run_results.h"

namespace kelto::web {
namespace {

using nlohmann::json;

// Each row pairs a finished run with the verdict imageCheckOf must give and the "error" text it
// must carry. Worked: exit 1 with stderr "status: 0\r\nError in hex file #2\r\n\n" is Rejected,
// and its error is that text minus the trailing line ends, with the inner "\r\n" kept.
TEST(WebImageCheck, AcceptedRejectedOrFailed) {
    // The only accepted output is a JSON object whose "pages" is a positive integer, which then
    // becomes "result"; a trailing newline is allowed. A count given as a string, a negative or
    // fractional count, or no count makes the run Failed, while 0 pages is Rejected.
    const std::string summary = R"({"crc32":"0ac2adea","pages":2})";
    RunResult killed = exited(0, "", "");
    // The exit status stays 0, but the run is marked as ended by signal 9, so the verdict must
    // follow "exited" and not the status alone.
    killed.exited = false, killed.signal = 9;
    RunResult unstarted;
    // A run that never started gives its own start error as "error", word for word.
    unstarted.startError = "cannot start kelto_hexcheck: No such file or directory";
    const struct {
        RunResult run;
        ImageVerdict verdict;
        const char* error;  // null: accepted, with "result"
    } cases[] = {
        {exited(0, summary + "\n", ""), ImageVerdict::Accepted, nullptr},
        {exited(1, "", "status: 0\r\nError in hex file #2\r\n\n"), ImageVerdict::Rejected,
         "status: 0\r\nError in hex file #2"},
        {exited(0, "{\"crc32\":\"0ac2adea\"}", ""), ImageVerdict::Failed,
         "kelto_hexcheck failed on the image"},
        {exited(0, "not json", ""), ImageVerdict::Failed, "kelto_hexcheck failed on the image"},
        {exited(2, "", "usage"), ImageVerdict::Failed, "kelto_hexcheck failed on the image"},
        {killed, ImageVerdict::Failed, "kelto_hexcheck failed on the image"},
        {unstarted, ImageVerdict::Failed, "cannot start kelto_hexcheck: No such file or directory"},
        {exited(127, "", "kelto_hexcheck: error while loading shared libraries\n"),
         ImageVerdict::Failed,
         "the tool could not be started: kelto_hexcheck: error while loading shared libraries"},
        // No page: kelto_hexcheck refuses it (3, its words), or says 0 pages and is refused here.
        {exited(3,
                R"({"crc32":"00000000","pages":0})"
                "\n",
                "kelto_hexcheck: 0 pages: the image holds no data record, so nothing is flashed\n"),
         ImageVerdict::Rejected,
         "kelto_hexcheck: 0 pages: the image holds no data record, so nothing is flashed"},
        {exited(0, R"({"crc32":"00000000","pages":0})", ""), ImageVerdict::Rejected,
         "0 pages: the image holds no 16-byte data record, so nothing is flashed"},
        // A count of pages that is none: not an image check's answer.
        {exited(0, R"({"pages":"2"})", ""), ImageVerdict::Failed,
         "kelto_hexcheck failed on the image"},
        {exited(0, R"({"pages":-2})", ""), ImageVerdict::Failed,
         "kelto_hexcheck failed on the image"},
        {exited(0, R"({"pages":2.5})", ""), ImageVerdict::Failed,
         "kelto_hexcheck failed on the image"},
    };
    for (const auto& c : cases) {
        ImageCheck check = imageCheckOf(c.run);
        // The document is printed on a mismatch to show which row failed.
        EXPECT_EQ(check.verdict, c.verdict) << check.doc;
        // The raw output is kept unchanged, even where "error" is a trimmed copy of stderr.
        EXPECT_EQ(check.doc["stdout"], c.run.out);
        EXPECT_EQ(check.doc["stderr"], c.run.err);
        // A refused row must carry no "result", and an accepted one must carry no "error".
        if (c.error) {
            EXPECT_EQ(check.doc["error"], c.error);
            EXPECT_FALSE(check.doc.contains("result"));
        } else {
            EXPECT_EQ(check.doc["result"], json::parse(summary));
            EXPECT_FALSE(check.doc.contains("error"));
        }
    }
}

}  // namespace
}  // namespace kelto::web

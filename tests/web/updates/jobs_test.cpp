// The job directory's files, and what a server makes of the job directories
// an earlier server left: reported, followed to their end, or removed.
#include "updates/jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/utc_time.h"
#include "scratch_dir.h"
#include "tools/claims.h"
#include "tools/run_report.h"
#include "tools/tool_facts.h"
#include "updates/job_files.h"

namespace kelto::web {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(WebJobFiles, ProgressLinesSetPagesAndPage) {
    struct Case {
        const char* line;
        int pages, page;
    };
    const Case cases[] = {
        {"Total pages: 12", 12, 0},  {"7", 0, 7},
        {"12345678", 0, 12345678},   {"123456789", 0, 0},
        {"7 of 12", 0, 0},           {"", 0, 0},
        {"Entered boot mode", 0, 0}, {"Total pages:", 0, 0},
    };
    for (const Case& c : cases) {
        std::atomic<int> pages{0}, page{0};
        progressLine(c.line, pages, page);
        EXPECT_EQ(pages.load(), c.pages) << c.line;
        EXPECT_EQ(page.load(), c.page) << c.line;
    }
}

TEST(WebJobFiles, OutcomeKeepsWhatTheReportNeeds) {
    RunResult exited;
    exited.started = exited.exited = true;
    exited.exitStatus = 26;
    exited.seconds = 1.2345;
    RunResult killed;
    killed.started = killed.timedOut = true;
    killed.signal = 9;
    RunResult unstarted;
    unstarted.startError = "cannot start kelto_lumabar: No such file or directory";
    for (const RunResult& run : {exited, killed, unstarted}) {
        json outcome = outcomeDocument(run, "2026-01-31T12:00:00.000Z", utcNow());
        RunResult back = runFromOutcome(json::parse(outcome.dump()));
        EXPECT_EQ(back.started, run.started) << outcome;
        EXPECT_EQ(back.exited, run.exited) << outcome;
        EXPECT_EQ(back.exitStatus, run.exited ? run.exitStatus : -1) << outcome;
        EXPECT_EQ(back.signal, run.signal) << outcome;
        EXPECT_EQ(back.timedOut, run.timedOut) << outcome;
        EXPECT_EQ(back.startError, run.startError) << outcome;
        EXPECT_NEAR(back.seconds, run.seconds, 0.001) << outcome;
    }
    EXPECT_EQ(outcomeDocument(exited, "a", "b")["exit_status"], 26);
    EXPECT_TRUE(outcomeDocument(killed, "a", "b")["exit_status"].is_null());
}

TEST(WebJobFiles, IdsAreRandomHex) {
    std::string error;
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = newJobId(error);
        EXPECT_TRUE(isJobId(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    const std::string good(32, 'a');
    for (const std::string& bad :
         {std::string("1"), good + "0", good.substr(1), std::string(32, 'A'),
          std::string(31, 'a') + "g", std::string(30, 'a') + "/."})
        EXPECT_FALSE(isJobId(bad)) << bad;
}

TEST(WebJobFiles, HidePathReplacesEveryOccurrenceInEveryString) {
    json doc = {{"stderr", "Can not open /s/jobs/1/image.hex\nagain /s/jobs/1/image.hex\n"},
                {"error", "Can not open /s/jobs/1/image.hex"},
                {"args", {"3", "firmware", "front.hex"}},
                {"nested", {{"text", "/s/jobs/1/image.hexx"}}},
                {"exit_status", 26}};
    hidePath(doc, "/s/jobs/1/image.hex", "front.hex");
    EXPECT_EQ(doc["stderr"], "Can not open front.hex\nagain front.hex\n");
    EXPECT_EQ(doc["error"], "Can not open front.hex");
    EXPECT_EQ(doc["nested"]["text"], "front.hexx");
    EXPECT_EQ(doc["exit_status"], 26);
}

// A state directory of its own per case, with job directories as a server
// and a supervisor leave them.
class WebJobsRecovery : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mkdir(jobsDir_.c_str(), 0700), 0); }

    // A job directory with its job.json, started at `started`.
    std::string makeJob(const std::string& started, int device = 3) {
        std::string error;
        std::string id = newJobId(error);
        std::string dir = jobsDir_ + "/" + id;
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        json info = {{"id", id},
                     {"kind", "lumabar"},
                     {"device", device},
                     {"file", "front.hex"},
                     {"check", {{"pages", 2}}},
                     {"limit_ms", 4000},
                     {"started", started}};
        EXPECT_TRUE(writeJsonFile(dir, JOB_INFO, info, error)) << error;
        write(dir, JOB_IMAGE, ":00000001FF\n");
        return id;
    }

    void write(const std::string& dir, const char* name, const std::string& text) {
        std::ofstream(dir + "/" + name, std::ios::app) << text;
    }

    // The tool's output and the supervisor's outcome: it exited with `status`.
    void finish(const std::string& id, int status) {
        std::string dir = jobsDir_ + "/" + id;
        write(dir, JOB_STDOUT, "Total pages: 2\n1\n2\n");
        write(dir, JOB_STDERR, "Can not open " + dir + "/" + JOB_IMAGE + "\n");
        RunResult run;
        run.started = run.exited = true;
        run.exitStatus = status;
        std::string error;
        ASSERT_TRUE(writeJsonFile(dir, JOB_OUTCOME, outcomeDocument(run, "t0", "t1"), error));
    }

    // Holds the job's lock, as its supervisor does; -1 closes it.
    int holdLock(const std::string& id) {
        int fd = openJobLock(jobsDir_ + "/" + id);
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
        return fd;
    }

    bool open() {
        std::string error;
        bool ok = jobs_.open(state_, "/nonexistent/kelto_web", claims_, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    bool busFree() {
        std::string error;
        return claims_.claim(Kind::Torvexc, {}, true, error) != nullptr;
    }

    ScratchDir scratch_{"kelto-jobs-test"};
    const std::string state_ = scratch_.path();
    const std::string jobsDir_ = state_ + "/jobs";
    Claims claims_;
    Jobs jobs_;  // after claims_: destroyed first
};

TEST_F(WebJobsRecovery, FinishedAndLostJobsAreReportedWithoutServerPaths) {
    std::string ok = makeJob("2026-01-01T00:00:02.000Z");
    finish(ok, 0);
    std::string failed = makeJob("2026-01-01T00:00:01.000Z");
    finish(failed, 26);
    std::string lost = makeJob("2026-01-01T00:00:00.000Z");
    write(jobsDir_ + "/" + lost, JOB_STDOUT, "Total pages: 2\n1\n");
    ASSERT_TRUE(open());

    struct Want {
        std::string id;
        bool ok;
        int page;
        std::string words;
    };
    for (const Want& w : {Want{ok, true, 2, "success"}, Want{failed, false, 2, statusWords(26)},
                          Want{lost, false, 1, "outcome unknown"}}) {
        std::shared_ptr<Job> job = jobs_.find(w.id);
        ASSERT_NE(job, nullptr) << w.id;
        json doc = Jobs::document(*job);
        EXPECT_EQ(doc["state"], "done");
        EXPECT_EQ(doc["recovered"], true);
        EXPECT_EQ(doc["run"]["ok"], w.ok) << doc;
        EXPECT_EQ(doc["page"], w.page);
        EXPECT_EQ(doc["run"]["args"], json({"3", "firmware", "front.hex"}));
        EXPECT_EQ(doc["run"]["status_text"], w.words);
        EXPECT_EQ(doc.dump().find(state_), std::string::npos) << doc;
        EXPECT_FALSE(fs::exists(jobsDir_ + "/" + w.id + "/" + JOB_IMAGE));
    }
    EXPECT_EQ(Jobs::document(*jobs_.find(failed))["run"]["error"], "Can not open front.hex");
    json list = jobs_.list()["jobs"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{list[0]["id"], list[1]["id"], list[2]["id"]}),
              (std::vector<std::string>{ok, failed, lost}));
    EXPECT_TRUE(busFree());
}

TEST_F(WebJobsRecovery, RunningJobIsFollowedAndHoldsTheBusUntilItsOutcome) {
    std::string id = makeJob("2026-01-01T00:00:00.000Z", 7);
    int lock = holdLock(id);
    ASSERT_TRUE(open());
    std::shared_ptr<Job> job = jobs_.find(id);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(Jobs::document(*job)["state"], "running");
    EXPECT_FALSE(busFree());
    std::string error;
    EXPECT_EQ(claims_.claim(Kind::Lumabar, {7}, false, error), nullptr);
    EXPECT_NE(claims_.claim(Kind::Lumabar, {8}, false, error), nullptr);

    finish(id, 0);
    jobs_.waitForAll();
    close(lock);
    json doc = Jobs::document(*job);
    EXPECT_EQ(doc["state"], "done");
    EXPECT_EQ(doc["run"]["ok"], true) << doc;
    EXPECT_EQ(doc["page"], 2);
    EXPECT_EQ(doc["ended"], "t1");
    EXPECT_TRUE(busFree());
}

TEST_F(WebJobsRecovery, RunningJobWhoseSupervisorDiesWithoutAnOutcomeIsLost) {
    std::string id = makeJob("2026-01-01T00:00:00.000Z");
    int lock = holdLock(id);
    ASSERT_TRUE(open());
    close(lock);  // the supervisor and its tool are gone
    jobs_.waitForAll();
    json doc = Jobs::document(*jobs_.find(id));
    EXPECT_EQ(doc["run"]["status_text"], "outcome unknown");
    EXPECT_EQ(doc["run"]["ok"], false);
    EXPECT_TRUE(busFree());
}

TEST_F(WebJobsRecovery, IncompleteAndOldJobsAreRemovedOthersLeftAlone) {
    std::vector<std::string> finished;
    for (int i = 0; i < 20; ++i) {
        char started[48];  // room for any int, so the compiler sees no truncation
        std::snprintf(started, sizeof started, "2026-01-01T00:00:%02d.000Z", i);
        finished.push_back(makeJob(started));
        finish(finished.back(), 0);
    }
    std::string error;
    std::string incomplete = newJobId(error);  // a server that died before writing job.json
    ASSERT_EQ(mkdir((jobsDir_ + "/" + incomplete).c_str(), 0700), 0);
    ASSERT_EQ(mkdir((jobsDir_ + "/notes").c_str(), 0700), 0);
    ASSERT_TRUE(open());

    EXPECT_FALSE(fs::exists(jobsDir_ + "/" + incomplete));
    EXPECT_TRUE(fs::exists(jobsDir_ + "/notes"));
    for (size_t i = 0; i < finished.size(); ++i) {
        bool kept = i >= 4;  // the 16 newest
        EXPECT_EQ(fs::exists(jobsDir_ + "/" + finished[i]), kept) << i;
        EXPECT_EQ(jobs_.find(finished[i]) != nullptr, kept) << i;
    }
    EXPECT_EQ(jobs_.list()["jobs"][0]["id"], finished.back());
}

TEST_F(WebJobsRecovery, FilesOfTheWrongShapeAreReadWithoutTrustingThem) {
    std::string id = makeJob("2026-01-01T00:00:00.000Z");
    std::string dir = jobsDir_ + "/" + id;
    json info = {{"id", id},       {"kind", "lumabar"},    {"device", "3"},
                 {"file", 7},      {"check", "two pages"}, {"limit_ms", "many"},
                 {"started", 12.5}};
    json outcome = {{"exited", "yes"}, {"exit_status", 1e99}, {"signal", "KILL"},
                    {"timed_out", 1},  {"ms", "long"},        {"ended", 3}};
    std::string error;
    ASSERT_TRUE(writeJsonFile(dir, JOB_INFO, info, error));
    ASSERT_TRUE(writeJsonFile(dir, JOB_OUTCOME, outcome, error));
    std::string broken = makeJob("2026-01-01T00:00:01.000Z");
    write(jobsDir_ + "/" + broken, JOB_INFO, "{not json");  // appended: no longer JSON
    ASSERT_TRUE(open());
    json doc = Jobs::document(*jobs_.find(id));
    EXPECT_EQ(doc["state"], "done");
    EXPECT_EQ(doc["run"]["ok"], false) << doc;
    EXPECT_EQ(doc["run"]["args"], json({"firmware", "FILE"}));
    EXPECT_EQ(jobs_.find(broken), nullptr);
    EXPECT_FALSE(fs::exists(jobsDir_ + "/" + broken));
}

TEST_F(WebJobsRecovery, UpdateThatCannotStartLeavesNothingBehind) {
    ASSERT_TRUE(open());
    UploadDir uploads;
    std::string error;
    ASSERT_TRUE(uploads.create(state_ + "/uploads", error)) << error;
    std::shared_ptr<TempFile> image = uploads.save(":00000001FF\n", error);
    ASSERT_NE(image, nullptr) << error;
    UpdateStart update;
    update.kind = Kind::Lumabar;
    update.device = 3;
    update.program = "/usr/bin/true";
    update.pages = 1;
    update.searchMs = 1000;
    update.marginMs = 100;
    update.fileName = "a.hex";
    update.check = json::object();
    std::string uploaded = image->path;
    EXPECT_EQ(jobs_.start(update, image, nullptr, error), nullptr);
    EXPECT_NE(error.find("cannot start the update's supervisor"), std::string::npos) << error;
    image.reset();
    EXPECT_TRUE(fs::is_empty(jobsDir_));
    EXPECT_FALSE(fs::exists(uploaded));
    EXPECT_EQ(jobs_.list()["jobs"].size(), 0u);
}

}  // namespace
}  // namespace kelto::web

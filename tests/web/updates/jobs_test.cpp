// What a server makes of the job directories an earlier server left:
// reported, followed to their end, or removed; and a job that cannot start.
#include "updates/jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/utc_time.h"
#include "scratch_dir.h"
#include "tools/claims.h"
#include "tools/tool_facts.h"
#include "updates/job_files.h"

namespace kelto::web {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A state directory of its own per case, with job directories as a server
// and a supervisor leave them.
class WebJobsRecovery : public ::testing::Test {
  protected:
    // jobs lives under this case's own scratch path; mkdir must succeed, so every case starts with
    // an empty jobs directory.
    void SetUp() override { ASSERT_EQ(mkdir(jobsDir_.c_str(), 0700), 0); }

    // A job directory with its job.json, started at `started`.
    std::string makeJob(const std::string& started, int device = 3) {
        // The ID comes from newJobId, so the directory name has the shape open looks for; a
        // directory named otherwise is left alone.
        std::string error;
        std::string id = newJobId(error);
        std::string dir = jobsDir_ + "/" + id;
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        // The fields a server records when it starts a job; device 0 is the recovery form, as a
        // later case uses.
        json info = {{"id", id},
                     {"kind", "lumabar"},
                     {"device", device},
                     {"file", "front.hex"},
                     {"check", {{"pages", 2}}},
                     {"limit_ms", 4000},
                     {"started", started}};
        EXPECT_TRUE(writeJsonFile(dir, JOB_INFO, info, error)) << error;
        // A small image in the job directory; recovery of a finished job is expected to remove it.
        write(dir, JOB_IMAGE, ":00000001FF\n");
        return id;
    }

    void write(const std::string& dir, const char* name, const std::string& text) {
        // Appends, so writing to an existing file adds to it; the malformed-files case relies on
        // this to spoil a valid job.json.
        std::ofstream(dir + "/" + name, std::ios::app) << text;
    }

    // The tool's output and the supervisor's outcome: it exited with `status`.
    void finish(const std::string& id, int status) {
        std::string dir = jobsDir_ + "/" + id;
        // The output announces 2 pages and then both pages, so the recovered job reports page 2.
        write(dir, JOB_STDOUT, "Total pages: 2\n1\n2\n");
        // stderr names the image by its full path in the job directory, and the report must show
        // only "front.hex" in its place.
        write(dir, JOB_STDERR, "Can not open " + dir + "/" + JOB_IMAGE + "\n");
        RunResult run;
        run.started = run.exited = true;
        run.exitStatus = status;
        std::string error;
        // The outcome's stamps are "t0" and "t1"; a followed job reports "t1" as its end.
        ASSERT_TRUE(writeJsonFile(dir, JOB_OUTCOME, outcomeDocument(run, "t0", "t1"), error));
    }

    // Holds the job's lock, as its supervisor does; -1 closes it.
    int holdLock(const std::string& id) {
        // An exclusive flock on the job's lock file; while it is held, open treats the job as
        // still running, and closing the descriptor releases it.
        int fd = openJobLock(jobsDir_ + "/" + id);
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
        return fd;
    }

    bool open() {
        std::string error;
        // The supervisor path does not exist; open must succeed even so, and only a job start in
        // these cases fails on it.
        bool ok = jobs_.open(state_, "/nonexistent/kelto_web", claims_, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    bool busFree() {
        std::string error;
        // This claim is granted only while no job holds the bus, as the running-job cases show; it
        // stays false while a Lumabar job runs.
        return claims_.claim(Kind::Torvexc, {}, true, error) != nullptr;
    }

    ScratchDir scratch_{"kelto-jobs-test"};
    const std::string state_ = scratch_.path();
    const std::string jobsDir_ = state_ + "/jobs";
    Claims claims_;
    Jobs jobs_;  // after claims_: destroyed first
};

TEST_F(WebJobsRecovery, FinishedAndLostJobsAreReportedWithoutServerPaths) {
    // Three jobs: one finished with 0, one with status 26, and one with output but no outcome and
    // no lock. Their start stamps make ok the newest and lost the oldest.
    std::string ok = makeJob("2026-01-01T00:00:02.000Z");
    finish(ok, 0);
    std::string failed = makeJob("2026-01-01T00:00:01.000Z");
    finish(failed, 26);
    std::string lost = makeJob("2026-01-01T00:00:00.000Z");
    // Only page 1 was reached, and without an outcome.json or a held lock the job counts as lost.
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
        json doc = jobDocument(*job);
        EXPECT_EQ(doc["state"], "done");
        EXPECT_EQ(doc["recovered"], true);
        EXPECT_EQ(doc["run"]["ok"], w.ok) << doc;
        EXPECT_EQ(doc["page"], w.page);
        // The args show the file name as uploaded in place of the image path on the server.
        EXPECT_EQ(doc["run"]["args"], json({"3", "firmware", "front.hex"}));
        EXPECT_EQ(doc["run"]["status_text"], w.words);
        // No part of the state directory's path may appear anywhere in the document.
        EXPECT_EQ(doc.dump().find(state_), std::string::npos) << doc;
        // Each finished or lost job's image is removed on recovery.
        EXPECT_FALSE(fs::exists(jobsDir_ + "/" + w.id + "/" + JOB_IMAGE));
    }
    // The full image path in stderr is rewritten to the uploaded name.
    EXPECT_EQ(jobDocument(*jobs_.find(failed))["run"]["error"], "Can not open front.hex");
    json list = jobs_.list()["jobs"];
    ASSERT_EQ(list.size(), 3u);
    // The list runs from the newest start to the oldest.
    EXPECT_EQ((std::vector<std::string>{list[0]["id"], list[1]["id"], list[2]["id"]}),
              (std::vector<std::string>{ok, failed, lost}));
    // After open, none of the three recovered jobs holds a claim.
    EXPECT_TRUE(busFree());
}

TEST_F(WebJobsRecovery, RunningJobIsFollowedAndHoldsTheBusUntilItsOutcome) {
    std::string id = makeJob("2026-01-01T00:00:00.000Z", 7);
    // Holding the lock before open makes the job look as if its supervisor is still at work.
    int lock = holdLock(id);
    ASSERT_TRUE(open());
    std::shared_ptr<Job> job = jobs_.find(id);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(jobDocument(*job)["state"], "running");
    // While the job runs it holds Lumabar 7: a claim on 7 fails, one on 8 succeeds, and the
    // bus-wide claim fails.
    EXPECT_FALSE(busFree());
    std::string error;
    EXPECT_EQ(claims_.claim(Kind::Lumabar, {7}, false, error), nullptr);
    EXPECT_NE(claims_.claim(Kind::Lumabar, {8}, false, error), nullptr);

    // The outcome is written while the lock is still held, and waitForAll returns before the lock
    // is closed, so the outcome file alone ends the job here.
    finish(id, 0);
    jobs_.waitForAll();
    close(lock);
    json doc = jobDocument(*job);
    EXPECT_EQ(doc["state"], "done");
    EXPECT_EQ(doc["run"]["ok"], true) << doc;
    EXPECT_EQ(doc["page"], 2);
    // ended is taken from the outcome's "t1", not from the time it was read.
    EXPECT_EQ(doc["ended"], "t1");
    EXPECT_TRUE(busFree());
}

TEST_F(WebJobsRecovery, RunningRecoveryHoldsEveryDeviceOfItsKind) {
    std::string id = makeJob("2026-01-01T00:00:00.000Z", 0);  // the recovery form
    int lock = holdLock(id);
    ASSERT_TRUE(open());
    std::string error;
    // Devices other than the job's own show that a running recovery blocks every Lumabar ID, with
    // an error naming that device as busy.
    for (int device : {1, 3, 25, 59}) {
        EXPECT_EQ(claims_.claim(Kind::Lumabar, {device}, false, error), nullptr) << device;
        EXPECT_NE(error.find("lumabar " + std::to_string(device) + " is busy"), std::string::npos);
    }
    // A Torvexc claim on 25 still succeeds: the recovery holds only its own kind.
    EXPECT_NE(claims_.claim(Kind::Torvexc, {25}, false, error), nullptr);  // the other kind
    finish(id, 0);
    jobs_.waitForAll();
    close(lock);
    // Once the outcome is in, Lumabar 25 can be claimed again.
    EXPECT_NE(claims_.claim(Kind::Lumabar, {25}, false, error), nullptr);
    EXPECT_TRUE(busFree());
}

TEST_F(WebJobsRecovery, RunningJobWhoseSupervisorDiesWithoutAnOutcomeIsLost) {
    std::string id = makeJob("2026-01-01T00:00:00.000Z");
    int lock = holdLock(id);
    ASSERT_TRUE(open());
    close(lock);  // the supervisor and its tool are gone
    // With the lock released and no outcome.json, waitForAll returns and the job reads as unknown
    // and not ok.
    jobs_.waitForAll();
    json doc = jobDocument(*jobs_.find(id));
    EXPECT_EQ(doc["run"]["status_text"], "outcome unknown");
    EXPECT_EQ(doc["run"]["ok"], false);
    EXPECT_TRUE(busFree());
}

TEST_F(WebJobsRecovery, IncompleteAndOldJobsAreRemovedOthersLeftAlone) {
    std::vector<std::string> finished;
    // Twenty finished jobs, each started one second after the one before, so index 0 is the
    // oldest.
    for (int i = 0; i < 20; ++i) {
        char started[48];  // room for any int, so the compiler sees no truncation
        std::snprintf(started, sizeof started, "2026-01-01T00:00:%02d.000Z", i);
        finished.push_back(makeJob(started));
        finish(finished.back(), 0);
    }
    std::string error;
    std::string incomplete = newJobId(error);  // a server that died before writing job.json
    ASSERT_EQ(mkdir((jobsDir_ + "/" + incomplete).c_str(), 0700), 0);
    // A directory whose name is not a job ID stays untouched.
    ASSERT_EQ(mkdir((jobsDir_ + "/notes").c_str(), 0700), 0);
    ASSERT_TRUE(open());

    // The job directory without job.json is removed.
    EXPECT_FALSE(fs::exists(jobsDir_ + "/" + incomplete));
    EXPECT_TRUE(fs::exists(jobsDir_ + "/notes"));
    // Of the 20, the 4 oldest are gone from disk and from find.
    for (size_t i = 0; i < finished.size(); ++i) {
        bool kept = i >= 4;  // the 16 newest
        EXPECT_EQ(fs::exists(jobsDir_ + "/" + finished[i]), kept) << i;
        EXPECT_EQ(jobs_.find(finished[i]) != nullptr, kept) << i;
    }
    // The newest start heads the list.
    EXPECT_EQ(jobs_.list()["jobs"][0]["id"], finished.back());
}

TEST_F(WebJobsRecovery, FilesOfTheWrongShapeAreReadWithoutTrustingThem) {
    std::string id = makeJob("2026-01-01T00:00:00.000Z");
    std::string dir = jobsDir_ + "/" + id;
    // Every field but id and kind has the wrong JSON type, and so does every field of the outcome.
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
    // Such a job still loads, and it ends done and not ok.
    ASSERT_TRUE(open());
    json doc = jobDocument(*jobs_.find(id));
    EXPECT_EQ(doc["state"], "done");
    EXPECT_EQ(doc["run"]["ok"], false) << doc;
    // With device and file unusable, the args fall back to "firmware" and "FILE", with no device
    // number.
    EXPECT_EQ(doc["run"]["args"], json({"firmware", "FILE"}));
    // A job.json that does not parse counts as missing: find knows no such job and its directory
    // is removed.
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
    // The tool is /usr/bin/true, but the start fails earlier, at the supervisor, whose path does
    // not exist.
    update.program = "/usr/bin/true";
    update.pages = 1;
    update.searchMs = 1000;
    update.marginMs = 100;
    update.fileName = "a.hex";
    update.check = json::object();
    std::string uploaded = image->path;
    // start returns null and explains the failure in error.
    EXPECT_EQ(jobs_.start(update, image, nullptr, error), nullptr);
    EXPECT_NE(error.find("cannot start the update's supervisor"), std::string::npos) << error;
    // Once the test drops its pointer the uploaded file must be gone, and the jobs directory and
    // list empty: a failed start leaves nothing on disk or in the list.
    image.reset();
    EXPECT_TRUE(fs::is_empty(jobsDir_));
    EXPECT_FALSE(fs::exists(uploaded));
    EXPECT_EQ(jobs_.list()["jobs"].size(), 0u);
}

}  // namespace
}  // namespace kelto::web

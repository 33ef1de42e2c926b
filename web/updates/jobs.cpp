#include "updates/jobs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/json_values.h"
#include "base/state_dir.h"
#include "base/utc_time.h"
#include "file_lock.h"
#include "tools/process.h"
#include "updates/job_files.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr size_t KEPT_FINISHED_JOBS = 16;
constexpr auto FOLLOW_STEP = std::chrono::milliseconds(20);  // between looks at a job's files

// The files of a job directory that only matter while the job runs.
const char* const LEFTOVERS[] = {JOB_IMAGE, "job.json.tmp", "command.json.tmp", "outcome.json.tmp",
                                 "devices.json.tmp"};

bool isDone(Job& job) {
    std::lock_guard<std::mutex> lock(job.mutex);
    return job.done;
}

void removeJobDir(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void removeLeftovers(const std::string& dir) {
    for (const char* name : LEFTOVERS) unlink(inDir(dir, name).c_str());
}

// Starts `self` as the supervisor of the job in `jobDir` (kelto_web
// --run-update JOBDIR), in a session of its own, standard input and output
// /dev/null, with `lockFd` (the job's lock, held) as its descriptor 3 so that
// the job counts as running from this moment on: its pid, or -1 with `error`.
pid_t startSupervisor(const std::string& self, const std::string& jobDir, int lockFd,
                      std::string& error) {
    StartOptions how;
    how.passFd = lockFd;
    how.newSession = true;
    pid_t pid = startProgram(self, {"kelto_web", RUN_UPDATE_OPTION, jobDir}, how, error);
    if (pid < 0) error = "cannot start the update's supervisor: " + error;
    return pid;
}

// Takes the new job's lock and starts its supervisor, which inherits it.
pid_t launch(const std::string& self, const std::string& dir, std::string& error) {
    int lock = openJobLock(dir);
    std::string ignored;  // names a path of the server: the API's words are our own
    if (flockWithoutWaiting(lock, inDir(dir, JOB_LOCK), &ignored) != FileLock::kHeld) {
        error = std::string("cannot lock the update's directory: ") + std::strerror(errno);
        return -1;
    }
    pid_t pid = startSupervisor(self, dir, lock, error);
    close(lock);
    return pid;
}

// The job directories' names that are job IDs.
std::vector<std::string> jobIds(const std::string& jobsDir) {
    std::vector<std::string> ids;
    DIR* d = opendir(jobsDir.c_str());
    if (!d) return ids;
    while (dirent* entry = readdir(d))
        if (isJobId(entry->d_name)) ids.push_back(entry->d_name);
    closedir(d);
    return ids;
}

// job.json of a new job: what the API shows of it from the start.
json jobInfo(const UpdateStart& update, const std::string& id, const json& limitMs) {
    json info = {{"id", id},
                 {"kind", toolInfo(update.kind).kind},
                 {"device", update.device ? json(update.device) : json()},
                 {"file", update.fileName},
                 {"check", update.check},
                 {"limit_ms", limitMs},
                 {"started", utcNow()},
                 {"bootcheck", update.bootcheck.empty() ? json() : json(update.bootcheck)}};
    if (!update.batch.empty()) info["batch"] = update.batch;
    return info;
}

// Newest first: by start time, then by ID.
bool newer(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) {
    std::string ta = textMember(a->info, "started", ""), tb = textMember(b->info, "started", "");
    return ta != tb ? ta > tb : a->id > b->id;
}

}  // namespace

bool Jobs::open(const std::string& stateDir, const std::string& self, Claims& claims,
                std::string& error) {
    jobsDir_ = stateDir + "/jobs";
    self_ = self;
    if (!makePrivateDir(jobsDir_, error)) return false;
    for (const std::string& id : jobIds(jobsDir_)) recover(id, claims);
    std::lock_guard<std::mutex> lock(mutex_);
    prune();
    return true;
}

// Takes up the job in jobsDir_/id as it was left: followed when it still
// runs, reported when it has ended; an incomplete directory is removed.
std::shared_ptr<Job> Jobs::recover(const std::string& id, Claims& claims) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->dir = inDir(jobsDir_, id.c_str());
    job->recovered = true;
    // The lock first: a supervisor writes its outcome before it lets go.
    bool running = jobLockHeld(job->dir);
    std::optional<json> info = readJsonFile(job->dir, JOB_INFO);
    if (!info || !jobKind(*info)) {
        if (!running) removeJobDir(job->dir);  // ended before it was started
        return nullptr;
    }
    job->info = *info;
    json check = job->info.value("check", json());
    job->pages = check.is_object() ? intMember(check, "pages", 0) : 0;
    std::optional<json> outcome = readJsonFile(job->dir, JOB_OUTCOME);
    if (!outcome && running) {
        std::string busy;
        std::vector<int> devices = heldDevices(job->info);
        add(job);
        std::thread(&Jobs::follow, this, job,
                    claims.claim(*jobKind(job->info), devices, true, busy), -1)
            .detach();
        return job;
    }
    reportEnded(job, outcome);
    return job;
}

// Registers a job that ended before this server started, with its run and
// verdict read from its files.
void Jobs::reportEnded(const std::shared_ptr<Job>& job, const std::optional<json>& outcome) {
    OutputFollower out(inDir(job->dir, JOB_STDOUT));
    out.poll([&job](const std::string& line) { trackLine(*job, line); }, true);
    job->run = finishedRun(*job, outcome);
    job->verdict = verdictOf(outcome);
    job->ended = outcome ? outcome->value("ended", json()) : json();
    job->done = true;
    removeLeftovers(job->dir);
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_[job->id] = job;
}

std::shared_ptr<Job> Jobs::start(const UpdateStart& update, std::shared_ptr<TempFile> image,
                                 std::shared_ptr<Claim> claim, std::string& error) {
    auto job = std::make_shared<Job>();
    job->id = newJobId(error);
    if (job->id.empty()) return nullptr;
    job->dir = inDir(jobsDir_, job->id.c_str());
    if (mkdir(job->dir.c_str(), 0700) != 0) {
        error = std::string("cannot create the update's directory: ") + std::strerror(errno);
        return nullptr;
    }
    std::string imagePath = inDir(job->dir, JOB_IMAGE);
    json command = commandDocument(update, imagePath);
    job->info = jobInfo(update, job->id, command["limit_ms"]);
    job->pages = update.pages;
    pid_t supervisor = -1;
    bool ok = image->moveTo(imagePath, error) &&
              writeJsonFile(job->dir, JOB_COMMAND, command, error) &&
              writeJsonFile(job->dir, JOB_INFO, job->info, error) &&
              (supervisor = launch(self_, job->dir, error)) > 0;
    if (!ok) {
        removeJobDir(job->dir);
        return nullptr;
    }
    add(job);
    std::thread(&Jobs::follow, this, job, std::move(claim), supervisor).detach();
    return job;
}

// Registers a running job.
void Jobs::add(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_[job->id] = job;
    ++running_;
}

// Follows a running job through its files until its outcome is written or
// its supervisor (and tool) are gone; then reports it, reaps the supervisor
// when this server started it, and lets go of the claim.
void Jobs::follow(std::shared_ptr<Job> job, std::shared_ptr<Claim> claim, pid_t supervisor) {
    OutputFollower out(inDir(job->dir, JOB_STDOUT));
    auto track = [&job](const std::string& line) { trackLine(*job, line); };
    std::optional<json> outcome;
    for (;;) {
        out.poll(track);
        int ignored = 0;
        if (supervisor > 0 && reapIfEnded(supervisor, ignored)) supervisor = -1;
        bool running = jobLockHeld(job->dir);  // before the outcome: it is written first
        outcome = readJsonFile(job->dir, JOB_OUTCOME);
        if (outcome || !running) break;
        std::this_thread::sleep_for(FOLLOW_STEP);
    }
    out.poll(track, true);
    if (supervisor > 0) reap(supervisor);
    json run = finishedRun(*job, outcome);
    removeLeftovers(job->dir);
    claim.reset();  // the devices and the bus are free before the job counts as done
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->verdict = verdictOf(outcome);
    }
    finished(job, std::move(run), outcome ? outcome->value("ended", json()) : json());
}

std::shared_ptr<Job> Jobs::find(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

json Jobs::list() {
    std::vector<std::shared_ptr<Job>> kept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : jobs_) kept.push_back(entry.second);
    }
    std::sort(kept.begin(), kept.end(), newer);
    json docs = json::array();
    for (auto& job : kept) docs.push_back(jobDocument(*job));
    return {{"jobs", docs}};
}

json Jobs::running(Kind kind) {
    std::vector<std::shared_ptr<Job>> kept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : jobs_) kept.push_back(entry.second);
    }
    for (auto& job : kept) {
        if (jobKind(job->info) != kind || isDone(*job)) continue;
        int device = jobDevice(job->info);
        json doc = {{"job", job->id}, {"id", device ? json(device) : json()}};
        if (!batchDevices(job->info).empty()) doc["batch"] = batchDevices(job->info);
        return doc;
    }
    return json();
}

void Jobs::waitForAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
}

void Jobs::finished(const std::shared_ptr<Job>& job, json run, json ended) {
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->run = std::move(run);
        job->ended = std::move(ended);
        job->done = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    prune();
    changed_.notify_all();
}

// Forgets the finished jobs older than the KEPT_FINISHED_JOBS newest and
// removes their directories; mutex_ held.
void Jobs::prune() {
    std::vector<std::shared_ptr<Job>> finished;
    for (auto& entry : jobs_)
        if (isDone(*entry.second)) finished.push_back(entry.second);
    std::sort(finished.begin(), finished.end(), newer);
    for (size_t i = KEPT_FINISHED_JOBS; i < finished.size(); ++i) {
        jobs_.erase(finished[i]->id);
        removeJobDir(finished[i]->dir);
    }
}

}  // namespace kelto::web

#include "jobs.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "job_files.h"
#include "operations.h"
#include "state_dir.h"
#include "supervisor.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr size_t KEPT_FINISHED_JOBS = 16;
constexpr auto FOLLOW_STEP = std::chrono::milliseconds(20);  // between looks at a job's files
constexpr char LOST_TEXT[] =
    "the update's supervisor ended without recording an outcome (it was killed, or the machine "
    "stopped); the device may be in its bootloader: use the recovery form";
constexpr char LOST_WORDS[] = "outcome unknown";

// The files of a job directory that only matter while the job runs.
const char* const LEFTOVERS[] = {JOB_IMAGE, "job.json.tmp", "command.json.tmp", "outcome.json.tmp"};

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

// The kind of a job.json, or nothing when it is not one.
std::optional<Kind> jobKind(const json& info) {
    const json& kind = info.value("kind", json());
    return kind.is_string() ? parseKind(kind.get<std::string>()) : std::nullopt;
}

int jobDevice(const json& info) {
    return intMember(info, "device", 0);
}

// The update as the API shows it: the uploaded file's name for the image.
Operation shownOperation(const json& info) {
    return firmwareOperation(*jobKind(info), jobDevice(info), textMember(info, "file", "FILE"), 0,
                             0);
}

// The run report of a finished job from its files; `outcome` is null when
// its supervisor ended without one.
json jobRun(const Job& job, const std::optional<json>& outcome) {
    Operation op = shownOperation(job.info);
    RunResult r = outcome ? runFromOutcome(*outcome) : RunResult{};
    r.out = readCapped(inDir(job.dir, JOB_STDOUT), OUTPUT_LIMIT_BYTES, r.truncated);
    r.err = readCapped(inDir(job.dir, JOB_STDERR), OUTPUT_LIMIT_BYTES, r.truncated);
    if (!outcome) r.startError = LOST_TEXT;
    json run = reportRun(op, r, intMember(job.info, "limit_ms", 0)).doc;
    if (!outcome) run["status_text"] = LOST_WORDS;
    hidePath(run, inDir(job.dir, JOB_IMAGE), op.args.back());
    return run;
}

// Takes the new job's lock and starts its supervisor, which inherits it.
pid_t launch(const std::string& self, const std::string& dir, std::string& error) {
    int lock = openJobLock(dir);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        error = std::string("cannot lock the update's directory: ") + std::strerror(errno);
        if (lock >= 0) close(lock);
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
        int device = jobDevice(job->info);
        std::vector<int> devices;
        if (device) devices.push_back(device);
        add(job);
        std::thread(&Jobs::follow, this, job,
                    claims.claim(*jobKind(job->info), devices, true, busy), -1)
            .detach();
        return job;
    }
    OutputFollower out(inDir(job->dir, JOB_STDOUT));
    out.poll([&job](const std::string& line) { progressLine(line, job->pages, job->page); }, true);
    job->run = jobRun(*job, outcome);
    job->ended = outcome ? outcome->value("ended", json()) : json();
    job->done = true;
    removeLeftovers(job->dir);
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_[job->id] = job;
    return job;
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
    Operation op =
        firmwareOperation(update.kind, update.device, imagePath, update.pages, update.searchMs);
    int limit = op.mandatedMs + update.marginMs;
    json argv = json::array({update.program});
    for (const std::string& arg : op.args) argv.push_back(arg);
    job->info = {{"id", job->id},
                 {"kind", toolInfo(update.kind).kind},
                 {"device", update.device ? json(update.device) : json()},
                 {"file", update.fileName},
                 {"check", update.check},
                 {"limit_ms", limit},
                 {"started", utcNow()}};
    job->pages = update.pages;
    pid_t supervisor = -1;
    bool ok = image->moveTo(imagePath, error) &&
              writeJsonFile(job->dir, JOB_COMMAND, {{"argv", argv}, {"limit_ms", limit}}, error) &&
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
    auto track = [&job](const std::string& line) { progressLine(line, job->pages, job->page); };
    std::optional<json> outcome;
    for (;;) {
        out.poll(track);
        if (supervisor > 0 && waitpid(supervisor, nullptr, WNOHANG) == supervisor) supervisor = -1;
        bool running = jobLockHeld(job->dir);  // before the outcome: it is written first
        outcome = readJsonFile(job->dir, JOB_OUTCOME);
        if (outcome || !running) break;
        std::this_thread::sleep_for(FOLLOW_STEP);
    }
    out.poll(track, true);
    if (supervisor > 0) {
        while (waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    json run = jobRun(*job, outcome);
    removeLeftovers(job->dir);
    claim.reset();  // the devices and the bus are free before the job counts as done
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
    for (auto& job : kept) docs.push_back(document(*job));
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
        return {{"job", job->id}, {"id", device ? json(device) : json()}};
    }
    return json();
}

void Jobs::waitForAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
}

json Jobs::document(Job& job) {
    json doc = job.info;
    doc["id"] = job.id;
    doc["pages"] = job.pages.load();
    doc["page"] = job.page.load();
    doc["recovered"] = job.recovered;
    std::lock_guard<std::mutex> lock(job.mutex);
    doc["state"] = job.done ? "done" : "running";
    doc["run"] = job.done ? job.run : json();
    doc["ended"] = job.ended;
    return doc;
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

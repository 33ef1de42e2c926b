#include "updates/jobs.h"

#include <dirent.h>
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

#include "base/json_values.h"
#include "base/state_dir.h"
#include "base/utc_time.h"
#include "file_lock.h"
#include "tools/operations.h"
#include "tools/process.h"
#include "tools/run_report.h"
#include "updates/job_files.h"
#include "updates/supervisor.h"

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

// The kind of a job.json, or nothing when it is not one.
std::optional<Kind> jobKind(const json& info) {
    const json& kind = info.value("kind", json());
    return kind.is_string() ? parseKind(kind.get<std::string>()) : std::nullopt;
}

int jobDevice(const json& info) {
    return intMember(info, "device", 0);
}

// A batch's devices in order (empty for any other job).
std::vector<int> batchDevices(const json& info) {
    std::vector<int> ids;
    const json batch = info.value("batch", json());
    if (!batch.is_array()) return ids;
    for (const json& id : batch)
        if (id.is_number_integer()) ids.push_back(id.get<int>());
    return ids;
}

// The devices a running job holds.
std::vector<int> heldDevices(const json& info) {
    std::vector<int> ids = batchDevices(info);
    if (jobDevice(info)) ids.push_back(jobDevice(info));
    return ids;
}

// Follows one line of a job's standard output: a batch's DEVICE_MARK line
// starts the next device's progress.
void trackLine(Job& job, const std::string& line) {
    const std::string mark = DEVICE_MARK;
    if (line.compare(0, mark.size(), mark) == 0) {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.currentDevice = std::atoi(line.c_str() + mark.size());
        job.page = 0;
        return;
    }
    progressLine(line, job.pages, job.page);
    std::lock_guard<std::mutex> lock(job.mutex);
    if (job.currentDevice) job.devicePages[job.currentDevice] = {job.page, job.pages};
}

// The supervisor's verdict in an outcome document; "unknown" without one.
json verdictOf(const std::optional<json>& outcome) {
    if (!outcome) return {{"outcome", "unknown"}, {"outcome_words", LOST_TEXT}};
    json verdict = json::object();
    for (const char* key : {"outcome", "outcome_words", "versions", "came_back", "devices"})
        if (outcome->contains(key)) verdict[key] = (*outcome)[key];
    if (!verdict.contains("outcome")) verdict["outcome"] = "unknown";
    return verdict;
}

// A batch's "devices" member: the verdicts (from the outcome, else from the
// supervisor's devices.json so far) with each device's progress; job.mutex held.
json batchDocument(const Job& job, const std::vector<int>& ids) {
    json known = job.verdict.is_object() ? job.verdict.value("devices", json()) : json();
    if (!known.is_array()) known = readJsonFile(job.dir, JOB_DEVICES).value_or(json())["devices"];
    json devices = json::array();
    for (size_t i = 0; i < ids.size(); ++i) {
        json d = i < known.size() && known[i].is_object() ? known[i] : json::object();
        if (!d.contains("outcome")) d["outcome"] = nullptr;
        d["id"] = ids[i];
        auto seen = job.devicePages.find(ids[i]);
        d["page"] = seen == job.devicePages.end() ? 0 : seen->second.first;
        d["pages"] = seen == job.devicePages.end() ? job.pages.load() : seen->second.second;
        devices.push_back(d);
    }
    return devices;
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
    if (outcome && intMember(*outcome, "device", 0))  // a batch's last run
        op = firmwareOperation(*jobKind(job.info), intMember(*outcome, "device", 0),
                               textMember(job.info, "file", "FILE"), 0, 0);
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

// Newest first: by start time, then by ID.
bool newer(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) {
    std::string ta = textMember(a->info, "started", ""), tb = textMember(b->info, "started", "");
    return ta != tb ? ta > tb : a->id > b->id;
}

// command.json for an update (job_files.h): one step per device of a
// batch, else one for its device (0: the recovery form), each within the
// contract's waits for it and the server's margin.
json commandDocument(const UpdateStart& update, const std::string& imagePath) {
    std::vector<int> devices = update.batch;
    if (devices.empty()) devices.push_back(update.device);
    json steps = json::array();
    for (int device : devices) {
        Operation op =
            firmwareOperation(update.kind, device, imagePath, update.pages, update.searchMs);
        json argv = json::array({update.program});
        for (const std::string& arg : op.args) argv.push_back(arg);
        steps.push_back(
            {{"device", device}, {"argv", argv}, {"limit_ms", op.mandatedMs + update.marginMs}});
    }
    return {{"argv", steps[0]["argv"]},
            {"limit_ms", steps[0]["limit_ms"]},
            {"steps", steps},
            {"batch", !update.batch.empty()},
            {"device_name", toolInfo(update.kind).device},
            {"list_ms", update.listMs},
            {"list_all_ms", update.listAllMs}};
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
    OutputFollower out(inDir(job->dir, JOB_STDOUT));
    out.poll([&job](const std::string& line) { trackLine(*job, line); }, true);
    job->run = jobRun(*job, outcome);
    job->verdict = verdictOf(outcome);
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
    json command = commandDocument(update, imagePath);
    job->info = {{"id", job->id},
                 {"kind", toolInfo(update.kind).kind},
                 {"device", update.device ? json(update.device) : json()},
                 {"file", update.fileName},
                 {"check", update.check},
                 {"limit_ms", command["limit_ms"]},
                 {"started", utcNow()},
                 {"bootcheck", update.bootcheck.empty() ? json() : json(update.bootcheck)}};
    if (!update.batch.empty()) job->info["batch"] = update.batch;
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
        if (supervisor > 0 && waitpid(supervisor, nullptr, WNOHANG) == supervisor) supervisor = -1;
        bool running = jobLockHeld(job->dir);  // before the outcome: it is written first
        outcome = readJsonFile(job->dir, JOB_OUTCOME);
        if (outcome || !running) break;
        std::this_thread::sleep_for(FOLLOW_STEP);
    }
    out.poll(track, true);
    if (supervisor > 0) reap(supervisor);
    json run = jobRun(*job, outcome);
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
    doc["done"] = job.done;
    doc["outcome"] = job.done ? job.verdict.value("outcome", json()) : json();
    doc["outcome_words"] = job.done ? job.verdict.value("outcome_words", json()) : json();
    std::vector<int> batch = batchDevices(job.info);
    if (!batch.empty()) {
        doc["devices"] = batchDocument(job, batch);
    } else if (jobDevice(job.info)) {
        doc["versions"] = job.done ? job.verdict.value("versions", json()) : json();
    } else {
        doc["came_back"] = job.done ? job.verdict.value("came_back", json()) : json();
    }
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

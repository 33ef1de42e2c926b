#include "updates/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/json_values.h"
#include "base/system.h"
#include "base/utc_time.h"
#include "contract.h"
#include "file_lock.h"
#include "tools/process.h"
#include "updates/job_files.h"
#include "updates/verify.h"

namespace kelto::web {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int INHERITED_LOCK_FD = 3;  // where startSupervisor puts the job's lock

// One tool run of command.json: the device it updates (0: the recovery
// form), its argument vector and time limit.
struct Step {
    int device = 0;
    std::vector<std::string> argv;
    int limitMs = 0;
};

// What command.json asks for: the steps in order (a batch has several), the
// kind's device name for the outcome's words, and the time limits of a
// listing of one device and of the whole bus. Without "steps" (written by an
// older server) argv and limit_ms are its only step, and nothing is verified.
struct Command {
    std::vector<Step> steps;
    std::string deviceName;
    int listMs = 0;
    int listAllMs = 0;
    bool batch = false;
};

// The supervisor's verdict on the whole job, added to outcome.json.
struct Verdict {
    RunResult last;  // the last tool run
    int lastDevice = 0;
    json doc;  // "outcome", "outcome_words", and "versions", "came_back" or "devices"
};

void ignoreStopSignals() {
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) signal(sig, SIG_IGN);
}

// The job's lock, held: descriptor 3 when the server passed it, else a new
// descriptor of the lock file. -1 when another process holds it.
int holdLock(const std::string& jobDir) {
    struct stat lockFile {
    }, passed{};
    bool inherited = stat(inDir(jobDir, JOB_LOCK).c_str(), &lockFile) == 0 &&
                     fstat(INHERITED_LOCK_FD, &passed) == 0 && lockFile.st_dev == passed.st_dev &&
                     lockFile.st_ino == passed.st_ino;
    int fd = inherited ? INHERITED_LOCK_FD : openJobLock(jobDir);
    std::string ignored;
    return flockWithoutWaiting(fd, inDir(jobDir, JOB_LOCK), &ignored) == FileLock::kHeld ? fd : -1;
}

bool readArgv(const json& words, std::vector<std::string>& argv) {
    if (!words.is_array() || words.empty()) return false;
    for (const json& word : words) {
        if (!word.is_string()) return false;
        argv.push_back(word.get<std::string>());
    }
    return true;
}

bool readStep(const json& doc, Step& step) {
    step.device = intMember(doc, "device", 0);
    step.limitMs = intMember(doc, "limit_ms", 0);
    return readArgv(doc.value("argv", json()), step.argv) && step.limitMs > 0;
}

bool readCommand(const std::string& jobDir, Command& command) {
    std::optional<json> doc = readJsonFile(jobDir, JOB_COMMAND);
    if (!doc) return false;
    const json steps = doc->value("steps", json());
    if (!steps.is_array() || steps.empty()) {
        Step only;
        if (!readStep(*doc, only)) return false;
        command.steps.push_back(only);
        return true;
    }
    for (const json& s : steps) {
        Step step;
        if (!s.is_object() || !readStep(s, step)) return false;
        command.steps.push_back(step);
    }
    command.deviceName = textMember(*doc, "device_name", "device");
    command.listMs = intMember(*doc, "list_ms", 0);
    command.listAllMs = intMember(*doc, "list_all_ms", 0);
    command.batch = boolMember(*doc, "batch");
    return true;
}

// Opened for reading too, so that the supervisor can read back what a run
// wrote (writtenSince).
int createOutput(const std::string& jobDir, const char* name) {
    return open(inDir(jobDir, name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                0600);
}

// What was written to `fd` from offset `from` to its end, at most
// OUTPUT_LIMIT_BYTES: a run's own part of an output file that a batch's runs share.
std::string writtenSince(int fd, off_t from) {
    std::string text;
    char buf[4096];
    while (text.size() < OUTPUT_LIMIT_BYTES) {
        ssize_t n = pread(fd, buf, sizeof buf, from + static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Runs the tool to its end, or kills its group at the time limit. Its
// standard error is kept in the result too, for the words of its verdict.
RunResult runTool(const Step& command, int out, int err, int lock) {
    RunResult r;
    auto start = Clock::now();
    const off_t errFrom = lseek(err, 0, SEEK_CUR);
    StartOptions how;
    how.outFd = out;
    how.errFd = err;
    how.passFd = lock;  // the tool holds the job's lock too while it lives
    pid_t pid = startProgram(command.argv[0], command.argv, how, r.startError);
    if (pid > 0) {
        r.started = true;
        int waitStatus = 0;
        const auto deadline = start + std::chrono::milliseconds(command.limitMs);
        if (!waitForExit(pid, deadline, nullptr, waitStatus)) {
            r.timedOut = true;
            waitStatus = killAndReap(pid);
        }
        recordWaitStatus(waitStatus, r);
        if (errFrom >= 0) r.err = writtenSince(err, errFrom);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// `PROGRAM list [ID]`: its document, or null when the listing failed
// (12, nobody heard, among others).
json listing(const std::string& program, int device, int limitMs) {
    std::vector<std::string> argv = {program, LIST_WORD};
    if (device) argv.push_back(std::to_string(device));
    RunResult r = runProgram(argv, std::chrono::milliseconds(limitMs));
    json doc = json::parse(r.out, nullptr, false);
    return r.exited && r.exitStatus == 0 && doc.is_object() ? doc : json();
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits for device `id` to answer on its ID again, with up to VERIFY_TRIES
// listings: its versions as read, or null.
json comeBack(const Command& c, const std::string& program, int id) {
    for (int i = 0; i < VERIFY_TRIES; ++i) {
        if (i) pause(VERIFY_PAUSE_MS);
        json versions = listedVersions(listing(program, id, c.listMs), id);
        if (!versions.is_null()) return versions;
    }
    return json();
}

// The devices listed now that `before` did not hold, with up to
// VERIFY_TRIES listings of the bus: [{"id", "versions"}], empty when none.
json newcomers(const Command& c, const std::string& program, const std::set<int>& before) {
    for (int i = 0; i < VERIFY_TRIES; ++i) {
        if (i) pause(VERIFY_PAUSE_MS);
        json doc = listing(program, 0, c.listAllMs);
        json back = json::array();
        for (int id : listedIds(doc))
            if (!before.count(id))
                back.push_back({{"id", id}, {"versions", listedVersions(doc, id)}});
        if (!back.empty()) return back;
    }
    return json::array();
}

json deviceVerdict(const Command& c, int id, const std::string& outcome, const RunResult& run,
                   const json& versions) {
    return {{"id", id},
            {"outcome", outcome},
            {"outcome_words", outcomeWords(outcome, c.deviceName, id, run, versions)},
            {"versions", versions}};
}

// One device's update by its ID: the tool run, then whether it came back.
json updateDevice(const Command& c, const Step& step, int out, int err, int lock, RunResult& run) {
    run = runTool(step, out, err, lock);
    std::optional<std::string> failed = toolVerdict(run);
    if (!failed && c.listMs <= 0) return deviceVerdict(c, step.device, OUTCOME_UNKNOWN, run, {});
    json versions = failed ? json() : comeBack(c, step.argv[0], step.device);
    std::string outcome = failed               ? *failed
                          : versions.is_null() ? OUTCOME_NOT_BACK
                                               : OUTCOME_VERIFIED;
    return deviceVerdict(c, step.device, outcome, run, versions);
}

// The recovery form: the devices listed before and after the tool run; the
// ones that appeared are those that came back.
Verdict recoverDevice(const Command& c, const Step& step, int out, int err, int lock) {
    Verdict v;
    std::set<int> before = listedIds(listing(step.argv[0], 0, c.listAllMs));
    v.last = runTool(step, out, err, lock);
    std::optional<std::string> failed = toolVerdict(v.last);
    json back = failed ? json::array() : newcomers(c, step.argv[0], before);
    std::string outcome = failed ? *failed : back.empty() ? OUTCOME_NOT_BACK : OUTCOME_VERIFIED;
    std::string words = failed ? outcomeWords(outcome, c.deviceName, 0, v.last, json())
                               : recoveryWords(c.deviceName, back);
    v.doc = {{"outcome", outcome}, {"outcome_words", words}, {"came_back", back}};
    return v;
}

// The batch's verdict from its devices' ones: verified when all were, else
// that of the first that was not.
json batchVerdict(const json& devices) {
    std::string ids;
    for (const json& d : devices) {
        if (d["outcome"] != OUTCOME_VERIFIED) {
            bool skipped = devices.back()["outcome"] == OUTCOME_SKIPPED;
            std::string words = d["outcome_words"].get<std::string>() +
                                (skipped ? " The devices after it were not updated." : "");
            return {{"outcome", d["outcome"]}, {"outcome_words", words}, {"devices", devices}};
        }
        ids += (ids.empty() ? "" : ", ") + std::to_string(d["id"].get<int>());
    }
    return {{"outcome", OUTCOME_VERIFIED},
            {"outcome_words", "Every device was updated and came back: " + ids + "."},
            {"devices", devices}};
}

// The updates by ID, one device after another, stopping at the first that
// is not verified. A batch marks each device's start in the tool's output
// (DEVICE_MARK) and records the devices' verdicts so far in JOB_DEVICES.
Verdict updateDevices(const Command& c, const std::string& jobDir, int out, int err, int lock) {
    Verdict v;
    json devices = json::array();
    for (const Step& step : c.steps) devices.push_back({{"id", step.device}, {"outcome", nullptr}});
    bool stopped = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        if (stopped) {
            devices[i] = deviceVerdict(c, step.device, OUTCOME_SKIPPED, v.last, json());
            continue;
        }
        if (c.batch) writeAll(out, DEVICE_MARK + std::to_string(step.device) + "\n");
        devices[i] = updateDevice(c, step, out, err, lock, v.last);
        v.lastDevice = step.device;
        stopped = devices[i]["outcome"] != OUTCOME_VERIFIED;
        std::string ignored;  // the job's document then shows the device as running
        if (c.batch) writeJsonFile(jobDir, JOB_DEVICES, {{"devices", devices}}, ignored);
    }
    if (c.batch) {
        v.doc = batchVerdict(devices);
    } else {
        v.doc = {{"outcome", devices[0]["outcome"]},
                 {"outcome_words", devices[0]["outcome_words"]},
                 {"versions", devices[0]["versions"]}};
    }
    return v;
}

Verdict runSteps(const Command& c, const std::string& jobDir, int out, int err, int lock) {
    const Step& first = c.steps.front();
    if (!c.batch && first.device == 0 && c.listAllMs > 0)
        return recoverDevice(c, first, out, err, lock);
    return updateDevices(c, jobDir, out, err, lock);
}

}  // namespace

pid_t startSupervisor(const std::string& self, const std::string& jobDir, int lockFd,
                      std::string& error) {
    StartOptions how;
    how.passFd = lockFd;
    how.newSession = true;
    pid_t pid = startProgram(self, {"kelto_web", RUN_UPDATE_OPTION, jobDir}, how, error);
    if (pid < 0) error = "cannot start the update's supervisor: " + error;
    return pid;
}

int runUpdate(const std::string& jobDir) {
    setsid();  // already the leader of its session when the server started it
    ignoreStopSignals();

    int lock = holdLock(jobDir);
    Command command;
    if (lock < 0 || !readCommand(jobDir, command)) return 1;
    std::string started = utcNow();
    int out = createOutput(jobDir, JOB_STDOUT);
    int err = createOutput(jobDir, JOB_STDERR);
    Verdict v;
    if (out < 0 || err < 0) {
        v.last.startError = std::string("cannot create the output files: ") + std::strerror(errno);
        v.doc = {{"outcome", OUTCOME_TOOL_FAILED}, {"outcome_words", v.last.startError}};
    } else {
        v = runSteps(command, jobDir, out, err, lock);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    unlink(inDir(jobDir, JOB_IMAGE).c_str());
    json outcome = outcomeDocument(v.last, started, utcNow());
    outcome.update(v.doc);
    if (v.lastDevice) outcome["device"] = v.lastDevice;
    std::string error;
    return writeJsonFile(jobDir, JOB_OUTCOME, outcome, error) ? 0 : 1;
}

}  // namespace kelto::web

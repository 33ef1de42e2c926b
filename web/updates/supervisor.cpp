#include "updates/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/utc_time.h"
#include "file_lock.h"
#include "tools/process.h"
#include "updates/job_files.h"
#include "updates/supervisor_steps.h"
#include "updates/verify.h"

namespace kelto::web {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int INHERITED_LOCK_FD = 3;  // where startSupervisor puts the job's lock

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

}  // namespace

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
        auto run = [out, err, lock](const Step& step) { return runTool(step, out, err, lock); };
        v = runSteps(command, jobDir, out, run);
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

#include "supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "job_files.h"
#include "process.h"

namespace kelto::web {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int INHERITED_LOCK_FD = 3;  // where startSupervisor puts the job's lock
constexpr int WAIT_STEP_MS = 100;     // longest wait between deadline checks

// What command.json asks for.
struct Command {
    std::vector<std::string> argv;
    int limitMs = 0;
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
    if (fd < 0) return -1;
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return fd;
    if (!inherited) close(fd);
    return -1;
}

bool readCommand(const std::string& jobDir, Command& command) {
    std::optional<json> doc = readJsonFile(jobDir, JOB_COMMAND);
    if (!doc || !(*doc)["argv"].is_array() || (*doc)["argv"].empty()) return false;
    for (const json& word : (*doc)["argv"]) {
        if (!word.is_string()) return false;
        command.argv.push_back(word.get<std::string>());
    }
    command.limitMs = intMember(*doc, "limit_ms", 0);
    return command.limitMs > 0;
}

int createOutput(const std::string& jobDir, const char* name) {
    return open(inDir(jobDir, name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                0600);
}

// Waits for the tool until `deadline`; true with its status once it has ended.
bool waitUntil(pid_t pid, Clock::time_point deadline, int& waitStatus) {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    for (;;) {
        pid_t got = waitpid(pid, &waitStatus, WNOHANG);
        if (got == pid) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        long step = std::min<long>(left.count(), WAIT_STEP_MS);
        timespec wait{step / 1000, (step % 1000) * 1000000L};
        sigtimedwait(&child, nullptr, &wait);  // SIGCHLD is blocked: it ends the wait early
    }
}

// Runs the tool to its end, or kills its group at the time limit.
RunResult runTool(const Command& command, int out, int err, int lock) {
    RunResult r;
    auto start = Clock::now();
    StartOptions how;
    how.outFd = out;
    how.errFd = err;
    how.passFd = lock;  // the tool holds the job's lock too while it lives
    pid_t pid = startProgram(command.argv[0], command.argv, how, r.startError);
    if (pid > 0) {
        r.started = true;
        int waitStatus = 0;
        if (!waitUntil(pid, start + std::chrono::milliseconds(command.limitMs), waitStatus)) {
            r.timedOut = true;
            killGroup(pid);
            while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
            }
        }
        recordWaitStatus(waitStatus, r);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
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
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);

    int lock = holdLock(jobDir);
    Command command;
    if (lock < 0 || !readCommand(jobDir, command)) return 1;
    std::string started = utcNow();
    int out = createOutput(jobDir, JOB_STDOUT);
    int err = createOutput(jobDir, JOB_STDERR);
    RunResult r;
    if (out < 0 || err < 0)
        r.startError = std::string("cannot create the output files: ") + std::strerror(errno);
    else
        r = runTool(command, out, err, lock);
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    unlink(inDir(jobDir, JOB_IMAGE).c_str());
    std::string error;
    return writeJsonFile(jobDir, JOB_OUTCOME, outcomeDocument(r, started, utcNow()), error) ? 0 : 1;
}

}  // namespace kelto::web

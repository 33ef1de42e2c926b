#include "tools/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kelto::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int POLL_STEP_MS = 20;      // longest wait between deadline checks
constexpr int EXIT_POLLS_SHORT = 20;  // 1 ms waits for an exit before POLL_STEP_MS ones

struct Pipe {
    int read = -1;
    int write = -1;
};

bool openPipe(Pipe& p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = fds[0];
    p.write = fds[1];
    return true;
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Descriptor 3 of a started program, when it is passed one.
constexpr int PASSED_FD = 3;

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptors of the new process: /dev/null or the given ones on 0 to 2,
// `pass` (a copy above PASSED_FD, so that dup2 clears its close-on-exec
// flag) on PASSED_FD, every other descriptor closed.
void addFileActions(posix_spawn_file_actions_t& actions, const StartOptions& how, int pass) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (how.outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, how.outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (how.errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, how.errFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (pass >= 0) posix_spawn_file_actions_adddup2(&actions, pass, PASSED_FD);
    // The server's sockets and files, which are not all close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, pass >= 0 ? PASSED_FD + 1 : PASSED_FD);
}

// An empty signal mask and the default action for SIGPIPE (which the server
// ignores); a group or a session of its own, so that it can be killed with
// anything it starts.
void addAttributes(posix_spawnattr_t& attr, const StartOptions& how) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (how.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
}

// One output stream being read: its pipe and what was kept of it.
struct Stream {
    int fd;
    std::string* kept;
    bool* truncated;
};

// Reads what is available; false at end of file.
bool drain(Stream& s) {
    char buf[4096];
    ssize_t n = read(s.fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    size_t room = OUTPUT_LIMIT_BYTES - std::min(OUTPUT_LIMIT_BYTES, s.kept->size());
    s.kept->append(buf, std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) *s.truncated = true;
    return true;
}

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(
        std::max<long long>(0, std::min<long long>(left.count(), POLL_STEP_MS)));
}

// Whether the run is to be stopped now, and why (r.aborted or r.timedOut):
// the caller asked for it, or its deadline has come.
bool stopNow(Clock::time_point deadline, const std::atomic<bool>* abort, RunResult& r) {
    if (abort && abort->load())
        r.aborted = true;
    else if (Clock::now() >= deadline)
        r.timedOut = true;
    return r.aborted || r.timedOut;
}

// Reads both streams until both are closed (true), reaping the program when
// it ends meanwhile (`ended`, with `waitStatus`); false when the run is to
// be stopped first (stopNow), or poll() fails.
bool readOutput(pid_t pid, Stream out, Stream err, Clock::time_point deadline,
                const std::atomic<bool>* abort, RunResult& r, bool& ended, int& waitStatus) {
    while (out.fd >= 0 || err.fd >= 0) {
        if (stopNow(deadline, abort, r)) return false;
        // A closed stream has fd -1, which poll() ignores.
        pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
        if (poll(fds, 2, msLeft(deadline)) < 0 && errno != EINTR) return false;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !drain(out)) out.fd = -1;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !drain(err)) err.fd = -1;
        if (!ended) ended = reapIfEnded(pid, waitStatus);
    }
    return true;
}

// Reads both streams until the program has ended and both are closed, or
// until the deadline or an abort, when it is killed.
void supervise(pid_t pid, Stream out, Stream err, Clock::time_point deadline,
               const std::atomic<bool>* abort, RunResult& r) {
    bool ended = false;
    int waitStatus = 0;
    if (readOutput(pid, out, err, deadline, abort, r, ended, waitStatus) && !ended) {
        ended = waitForExit(pid, deadline, abort, waitStatus);
        if (!ended) stopNow(deadline, abort, r);
    }
    if (!ended) waitStatus = killAndReap(pid);
    recordWaitStatus(waitStatus, r);
}

// SIGKILL to the process group `pid` leads and to `pid` itself.
void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

pid_t startProgram(const std::string& path, const std::vector<std::string>& argv,
                   const StartOptions& how, std::string& error) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pass = how.passFd >= 0 ? fcntl(how.passFd, F_DUPFD_CLOEXEC, PASSED_FD + 1) : -1;
    if (how.passFd >= 0 && pass < 0) {
        error = "cannot start " + baseName(argv.at(0)) + ": " + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    addFileActions(actions, how, pass);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    addAttributes(attr, how);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pass >= 0) close(pass);
    if (rc != 0) {
        error = "cannot start " + baseName(argv.at(0)) + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

bool waitForExit(pid_t pid, Clock::time_point deadline, const std::atomic<bool>* abort,
                 int& waitStatus) {
    for (int polls = 1;; ++polls) {
        if (reapIfEnded(pid, waitStatus)) return true;
        if ((abort && abort->load()) || Clock::now() >= deadline) return false;
        // It is normally ending already (its output has closed): short waits first.
        const int ms = polls < EXIT_POLLS_SHORT ? 1 : msLeft(deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

bool reapIfEnded(pid_t pid, int& waitStatus) {
    return waitpid(pid, &waitStatus, WNOHANG) == pid;
}

int reap(pid_t pid) {
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    return waitStatus;
}

int killAndReap(pid_t pid) {
    killGroup(pid);
    return reap(pid);
}

void recordWaitStatus(int waitStatus, RunResult& r) {
    if (WIFEXITED(waitStatus)) {
        r.exited = true;
        r.exitStatus = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        r.signal = WTERMSIG(waitStatus);
    }
}

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     const std::atomic<bool>* abort) {
    RunResult r;
    auto start = Clock::now();
    Pipe out, err;
    if (argv.empty() || !openPipe(out) || !openPipe(err)) {
        r.startError = argv.empty() ? "no program given" : std::string("pipe: ") + strerror(errno);
        closeFd(out.read), closeFd(out.write), closeFd(err.read), closeFd(err.write);
        return r;
    }
    StartOptions how;
    how.outFd = out.write;
    how.errFd = err.write;
    pid_t pid = startProgram(argv[0], argv, how, r.startError);
    closeFd(out.write);
    closeFd(err.write);
    if (pid > 0) {
        r.started = true;
        supervise(pid, Stream{out.read, &r.out, &r.truncated},
                  Stream{err.read, &r.err, &r.truncated}, start + limit, abort, r);
    }
    closeFd(out.read);
    closeFd(err.read);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

}  // namespace kelto::web

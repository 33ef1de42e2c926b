// A stand-in for web/tools/process.cpp in the fuzz targets (fake_tools.h):
// every function of tools/process.h, none of which starts a process. Linked
// as an object file before kelto_web_core's archive, so that the archive's
// process.o is never taken; had it been, the link would fail on the symbols
// defined twice rather than run real programs.
#include <sys/wait.h>

#include <mutex>

#include "fake_tools.h"
#include "tools/process.h"

namespace kelto::web {

namespace {

std::mutex mutex;  // the runs of a restore come from several threads
std::map<std::string, FakeRun> answers;
std::vector<std::vector<std::string>> made;

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void setFakeRuns(const std::map<std::string, FakeRun>& runs) {
    std::lock_guard<std::mutex> lock(mutex);
    answers = runs;
    made.clear();
}

std::vector<std::vector<std::string>> fakeRunsMade() {
    std::lock_guard<std::mutex> lock(mutex);
    return made;
}

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds,
                     const std::atomic<bool>*) {
    std::lock_guard<std::mutex> lock(mutex);
    made.push_back(argv);
    auto it = answers.find(argv.empty() ? "" : baseName(argv[0]));
    const FakeRun run = it == answers.end() ? FakeRun{0, "{}"} : it->second;
    RunResult r;
    r.started = r.exited = true;
    r.exitStatus = run.exitStatus;
    r.out = r.err = run.output;
    return r;
}

pid_t startProgram(const std::string&, const std::vector<std::string>& argv, const StartOptions&,
                   std::string& error) {
    error = "cannot start " + (argv.empty() ? std::string("a program") : argv[0]) +
            ": the fuzz target starts no process";
    return -1;
}

bool waitForExit(pid_t, std::chrono::steady_clock::time_point, const std::atomic<bool>*,
                 int& waitStatus) {
    waitStatus = 0;
    return true;
}

bool reapIfEnded(pid_t, int& waitStatus) {
    waitStatus = 0;
    return true;
}

int reap(pid_t) {
    return 0;
}

int killAndReap(pid_t) {
    return SIGKILL;
}

void recordWaitStatus(int waitStatus, RunResult& r) {
    r.exited = WIFEXITED(waitStatus);
    r.exitStatus = r.exited ? WEXITSTATUS(waitStatus) : -1;
    r.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
}

}  // namespace kelto::web

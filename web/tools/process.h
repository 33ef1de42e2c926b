// Runs a program from an argument vector (no shell), collecting its standard
// output and standard error through pipes, and stops it at a deadline; or
// only starts one, with its output going where the caller says, and waits
// for it, kills it or reaps it: the one place kelto_web's processes end.
//
//   RunResult r = runProgram({"/opt/kelto/bin/kelto_lumabar", "3", "name"}, 2200ms);
//   r.exited, r.exitStatus, r.out == "{\"name\":\"Front\"}\n", r.err == "status: 0\n"
//
//   StartOptions how;  how.outFd = file;  how.newSession = true;
//   pid_t pid = startProgram("/proc/self/exe", {"kelto_web", "--run-update", dir}, how, error);
//   waitForExit(pid, now + 10s, nullptr, status) -> false while it runs past 10 s
//   killAndReap(pid)                             -> its status: ended by SIGKILL
#ifndef KELTO_WEB_TOOLS_PROCESS_H
#define KELTO_WEB_TOOLS_PROCESS_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace kelto::web {

// Output kept per stream; a program that prints more has the rest dropped.
constexpr size_t OUTPUT_LIMIT_BYTES = 1 << 20;

struct RunResult {
    bool started = false;  // false: the program was not started (startError says why)
    bool exited = false;   // it ended through exit(); exitStatus is valid
    int exitStatus = -1;   // 0 to 255
    int signal = 0;        // the signal that ended it, when it did not exit
    // Without `started`, these two say why it was not: its deadline, or the
    // caller's stop, came while it waited for its turn.
    bool timedOut = false;   // it was killed at the deadline
    bool aborted = false;    // it was killed because the caller asked
    bool truncated = false;  // output beyond OUTPUT_LIMIT_BYTES was dropped
    std::string out, err, startError;
    double seconds = 0;  // wall time from start to end
};

// How startProgram sets up a new process. Standard input is /dev/null, the
// signal mask empty and SIGPIPE at its default action; signals the caller
// ignores stay ignored. No descriptor above 2 is inherited except passFd.
struct StartOptions {
    int outFd = -1;           // its standard output; -1: /dev/null
    int errFd = -1;           // its standard error; -1: /dev/null
    int passFd = -1;          // a descriptor it gets as descriptor 3; -1: none
    bool newSession = false;  // a session of its own (setsid), else a process group of its own
};

// Starts the program file `path` with `argv` and the caller's environment:
// its pid, or -1 with `error` ("cannot start kelto_lumabar: No such file or
// directory", naming argv[0] without its directory).
pid_t startProgram(const std::string& path, const std::vector<std::string>& argv,
                   const StartOptions& how, std::string& error);

// Waits for the started program `pid` to end, until `deadline` or until
// *abort (when given) is true: true with its waitpid() status once it has
// ended, false with it still running. Looks every millisecond at first, then
// every 20 ms.
bool waitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>* abort, int& waitStatus);

// Whether the started program `pid` has ended, without waiting: true with
// its waitpid() status once it has (it is then reaped).
bool reapIfEnded(pid_t pid, int& waitStatus);

// Waits for `pid` to end, however long it takes: its waitpid() status.
int reap(pid_t pid);

// SIGKILL to the process group `pid` leads and to `pid` itself, then
// reap(pid).
int killAndReap(pid_t pid);

// Sets exited and exitStatus, or signal, from a status of waitpid().
void recordWaitStatus(int waitStatus, RunResult& r);

// Starts argv[0] (a path) with argv, the server's environment and standard
// input from /dev/null, in a process group of its own. Waits until it ends;
// at `limit` after the start, or as soon as *abort is true, the group is
// killed with SIGKILL.
RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     const std::atomic<bool>* abort = nullptr);

}  // namespace kelto::web

#endif

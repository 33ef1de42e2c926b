// Running a program to its end, or stopping it at its deadline or when the
// caller asks: each case a shell script whose end is known.
#include "tools/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace kelto::web {
namespace {

using std::chrono::milliseconds;

struct Case {
    const char* script;
    int limitMs;
    bool exited;
    int exitStatus;
    int signal;
    bool timedOut;
    const char* out;
};

TEST(WebProcess, RunsToItsEndOrIsKilledAtItsDeadline) {
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", 2000, true, 3, 0, false, "out\n"},
        {"printf done", 2000, true, 0, 0, false, "done"},
        {"kill -TERM $$", 2000, false, -1, SIGTERM, false, ""},
        // Still running with its output open, then with its output closed.
        {"echo start; sleep 5", 300, false, -1, SIGKILL, true, "start\n"},
        {"exec >/dev/null 2>&1; sleep 5", 300, false, -1, SIGKILL, true, ""},
        // A child that keeps the output open holds the run to its deadline,
        // though the program itself has exited.
        {"sleep 5 & echo parent", 300, true, 0, 0, true, "parent\n"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        RunResult r = runProgram({"/bin/sh", "-c", c.script}, milliseconds(c.limitMs));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(r.started) << c.script;
        EXPECT_EQ(r.exited, c.exited) << c.script;
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.script;
        EXPECT_EQ(r.signal, c.signal) << c.script;
        EXPECT_EQ(r.timedOut, c.timedOut) << c.script;
        EXPECT_FALSE(r.aborted) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_LT(took, milliseconds(c.limitMs + 1500)) << c.script;
    }
}

TEST(WebProcess, TheCallerStopsARunningProgram) {
    std::atomic<bool> abort{false};
    std::thread stopper([&abort] {
        std::this_thread::sleep_for(milliseconds(200));
        abort = true;
    });
    RunResult r = runProgram({"/bin/sh", "-c", "sleep 5"}, milliseconds(10000), &abort);
    stopper.join();
    EXPECT_TRUE(r.aborted);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(r.seconds, 5);
}

TEST(WebProcess, AProgramThatCannotStartSaysWhy) {
    RunResult r = runProgram({"/nonexistent/kelto_lumabar", "scan"}, milliseconds(1000));
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.startError, "cannot start kelto_lumabar: No such file or directory");
}

TEST(WebProcess, WaitForExitThenKillAndReap) {
    std::string error;
    StartOptions how;
    pid_t quick = startProgram("/bin/sh", {"sh", "-c", "exit 7"}, how, error);
    ASSERT_GT(quick, 0) << error;
    int status = 0;
    const auto soon = std::chrono::steady_clock::now() + milliseconds(2000);
    ASSERT_TRUE(waitForExit(quick, soon, nullptr, status));
    RunResult ended;
    recordWaitStatus(status, ended);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.exitStatus, 7);

    pid_t slow = startProgram("/bin/sh", {"sh", "-c", "sleep 5"}, how, error);
    ASSERT_GT(slow, 0) << error;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitForExit(slow, now + milliseconds(100), nullptr, status));
    RunResult killed;
    recordWaitStatus(killAndReap(slow), killed);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_NE(kill(slow, 0), 0);  // reaped: the pid is gone
}

}  // namespace
}  // namespace kelto::web

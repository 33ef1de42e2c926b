/*
 * Runs each tool as one child process from the tools directory, each run first taking a slot from
 * slots_ so that at most settings_.atOnce run at once, then running for what remains of its time
 * limit. run builds argv and the limit from the operation; runClaimed wraps run in a device claim,
 * shared hands run to listings_, and checkImage runs the image checker the same way. stop sets
 * stopping_, which both the slot wait and runProgram watch, and wakes every waiter.
 */
#include "tools/tool_runner.h"

#include <chrono>
#include <utility>

namespace kelto::web {

namespace {

using Clock = std::chrono::steady_clock;

// Only the program's file name goes into the message: "/usr/lib/kelto/bin/kelto_lumabar" gives
// "kelto_lumabar"; a path without '/' is kept whole.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A run that never started: its deadline came while it waited for a slot
// (timedOut, the words in startError), or the server stopped meanwhile.
RunResult notInTurn(const std::string& program, int limitMs, int atOnce, bool stopping,
                    Clock::time_point asked) {
    RunResult r;
    // When the server is stopping, the run counts as aborted even if its deadline has also passed;
    // otherwise only the deadline can have ended the wait.
    r.aborted = stopping;
    r.timedOut = !stopping;
    r.startError = stopping ? program + " was not started because the server is shutting down"
                            : program + " did not finish within " + std::to_string(limitMs) +
                                  " ms: it waited that long for its turn (the server runs " +
                                  std::to_string(atOnce) + " tools at once)";
    r.seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    return r;
}

}  // namespace

ToolRunner::ToolRunner(ToolRunnerSettings settings, Claims& claims)
    : settings_(std::move(settings)), claims_(claims), slots_(settings_.atOnce) {}

std::string ToolRunner::programPath(const char* program) const {
    return settings_.toolsDir + "/" + program;
}

std::string ToolRunner::programPath(Kind kind) const {
    return programPath(toolInfo(kind).program);
}

// argv run once a slot is free, within `limitMs` from now: the wait for the
// slot counts toward it, and toward the run's time.
RunResult ToolRunner::runInTurn(const std::vector<std::string>& argv, int limitMs) {
    const auto asked = Clock::now();
    const auto deadline = asked + std::chrono::milliseconds(limitMs);
    std::unique_ptr<ToolSlot> slot = slots_.take(deadline, &stopping_);
    // What the wait left of the limit: with a 10000 ms limit and 3000 ms spent waiting, the tool
    // gets 7000 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A slot taken with no time left goes back through its unique_ptr on return, and the run is
    // reported as never started.
    if (!slot || left.count() <= 0)
        return notInTurn(baseName(argv.at(0)), limitMs, settings_.atOnce, stopping_, asked);
    // The slot stays held until this function returns, so it covers exactly the life of the
    // process.
    RunResult r = runProgram(argv, left, &stopping_);
    r.seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    return r;
}

RunReport ToolRunner::run(const Operation& op) {
    std::vector<std::string> argv = {programPath(op.kind)};
    argv.insert(argv.end(), op.args.begin(), op.args.end());
    // An operation with 5470 ms of its own waits and the default 5000 ms margin gets 10470 ms.
    const int limitMs = op.mandatedMs + settings_.marginMs;
    return reportRun(op, runInTurn(argv, limitMs), limitMs);
}

std::optional<RunReport> ToolRunner::runClaimed(const Operation& op, std::string& busy) {
    // held lives until this function returns, so the claim covers the whole run, slot wait
    // included, and is released only after it.
    std::shared_ptr<Claim> held = claims_.claim(op.kind, op.devices, false, busy);
    if (!held) return std::nullopt;
    return run(op);
}

Listings::Outcome ToolRunner::shared(const Operation& op) {
    return listings_.run(op, [this](const Operation& o) { return run(o); });
}

ImageCheck ToolRunner::checkImage(const std::string& path) {
    return imageCheckOf(runInTurn({programPath(IMAGE_CHECK_PROGRAM), path}, IMAGE_CHECK_LIMIT_MS));
}

void ToolRunner::stop() {
    stopping_ = true;
    slots_.wake();
}

}  // namespace kelto::web

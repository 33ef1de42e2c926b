// How the server runs the tools (server process): each operation as one run
// of its tool from the tools' directory, within the operation's own waits
// plus the margin, under the claim of its devices when asked; the reads of
// the bus that claim no device (listings, scan, version) shared between
// requests (listings.h); kelto_hexcheck on an uploaded image. At most
// TOOL_RUNS_AT_ONCE of these processes run at once (tool_slots.h); a run
// waits for its turn within its own time limit, and one whose limit comes
// while it waits is reported as stopped at its time limit without having
// started. When the server stops, every run in progress or waiting is stopped
// and reported as such (RunEnd::Stopped); a firmware update's supervisor is
// not a run of this object and runs on.
//
//   Claims claims;
//   ToolRunner tools({"/usr/lib/kelto/bin", 5000}, claims);
//   tools.run(version of lumabar)     -> the report of `kelto_lumabar version` (stopped at 5000 ms)
//   tools.runClaimed(rename of 3, busy) -> nothing, busy "lumabar 3 is busy ...", while 3 is held
//   tools.shared(`list` of torvexc)   -> {report, shared: another request's run was joined}
//   tools.checkImage("/state/uploads/upload-Xy34Zw.hex") -> {Accepted, {"result":{...}}}
#ifndef KELTO_WEB_TOOLS_TOOL_RUNNER_H
#define KELTO_WEB_TOOLS_TOOL_RUNNER_H

#include <atomic>
#include <optional>
#include <string>

#include "tools/claims.h"
#include "tools/image_check.h"
#include "tools/listings.h"
#include "tools/operations.h"
#include "tools/run_report.h"
#include "tools/tool_slots.h"

namespace kelto::web {

struct ToolRunnerSettings {
    std::string toolsDir;            // where kelto_lumabar, kelto_torvexc and kelto_hexcheck are
    int marginMs = 5000;             // added to a run's own waits before it is stopped
    int atOnce = TOOL_RUNS_AT_ONCE;  // tool processes at once
};

// Must outlive the requests that use it; `claims` must outlive it.
class ToolRunner {
  public:
    ToolRunner(ToolRunnerSettings settings, Claims& claims);

    // The program file of a kind's tool.
    std::string programPath(Kind kind) const;
    // Added to an operation's own waits for its time limit (milliseconds).
    int marginMs() const { return settings_.marginMs; }

    // Runs `op` to its end, or stops it at its time limit (the wait for a
    // slot included); the caller holds its claim, if it needs one.
    RunReport run(const Operation& op);

    // Runs `op` under the claim of its devices; nothing, with `busy` saying
    // which device is busy, when another run holds one.
    std::optional<RunReport> runClaimed(const Operation& op, std::string& busy);

    // A read of the bus that claims nothing (a listing, scan, version): joins
    // the run of the same operation when one is going on (listings.h).
    Listings::Outcome shared(const Operation& op);

    // kelto_hexcheck on the image at `path`, within IMAGE_CHECK_LIMIT_MS.
    ImageCheck checkImage(const std::string& path);

    // From now on every run in progress, waiting or to come is stopped.
    void stop();

    // The tool processes running now, the runs waiting for their turn, and
    // the most processes that ran at once.
    ToolSlots::Counts counts() { return slots_.counts(); }

  private:
    std::string programPath(const char* program) const;
    RunResult runInTurn(const std::vector<std::string>& argv, int limitMs);

    const ToolRunnerSettings settings_;
    Claims& claims_;
    Listings listings_;
    ToolSlots slots_;
    std::atomic<bool> stopping_{false};
};

}  // namespace kelto::web

#endif

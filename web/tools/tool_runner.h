// How the server runs the tools (server process): each operation as one run
// of its tool from the tools' directory, within the operation's own waits
// plus the margin, under the claim of its devices when asked; listings
// shared between requests (listings.h); kelto_hexcheck on an uploaded image.
// When the server stops, every run in progress is stopped and reported as
// such (RunEnd::Stopped); a firmware update's supervisor is not a run of
// this object and runs on.
//
//   Claims claims;
//   ToolRunner tools({"/usr/lib/kelto/bin", 5000}, claims);
//   tools.run(scan of lumabar)        -> the report of `kelto_lumabar scan` (stopped at 5200 ms)
//   tools.runClaimed(rename of 3, busy) -> nothing, busy "lumabar 3 is busy ...", while 3 is held
//   tools.list(`list` of torvexc)     -> {report, shared: another request's run was joined}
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

namespace kelto::web {

struct ToolRunnerSettings {
    std::string toolsDir;  // where kelto_lumabar, kelto_torvexc and kelto_hexcheck are
    int marginMs = 5000;   // added to a run's own waits before it is stopped
};

// Must outlive the requests that use it; `claims` must outlive it.
class ToolRunner {
  public:
    ToolRunner(ToolRunnerSettings settings, Claims& claims);

    // The program file of a kind's tool.
    std::string programPath(Kind kind) const;
    // Added to an operation's own waits for its time limit (milliseconds).
    int marginMs() const { return settings_.marginMs; }

    // Runs `op` to its end, or stops it at its time limit; the caller holds
    // its claim, if it needs one.
    RunReport run(const Operation& op);

    // Runs `op` under the claim of its devices; nothing, with `busy` saying
    // which device is busy, when another run holds one.
    std::optional<RunReport> runClaimed(const Operation& op, std::string& busy);

    // A listing (claims nothing): joins the run of the same listing when one
    // is going on (listings.h).
    Listings::Outcome list(const Operation& op);

    // kelto_hexcheck on the image at `path`, within IMAGE_CHECK_LIMIT_MS.
    ImageCheck checkImage(const std::string& path);

    // From now on every run in progress or to come is stopped.
    void stop() { stopping_ = true; }

  private:
    std::string programPath(const char* program) const;

    const ToolRunnerSettings settings_;
    Claims& claims_;
    Listings listings_;
    std::atomic<bool> stopping_{false};
};

}  // namespace kelto::web

#endif

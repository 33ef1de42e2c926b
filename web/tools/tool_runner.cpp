#include "tools/tool_runner.h"

#include <chrono>
#include <utility>

namespace kelto::web {

ToolRunner::ToolRunner(ToolRunnerSettings settings, Claims& claims)
    : settings_(std::move(settings)), claims_(claims) {}

std::string ToolRunner::programPath(const char* program) const {
    return settings_.toolsDir + "/" + program;
}

std::string ToolRunner::programPath(Kind kind) const {
    return programPath(toolInfo(kind).program);
}

RunReport ToolRunner::run(const Operation& op) {
    std::vector<std::string> argv = {programPath(op.kind)};
    argv.insert(argv.end(), op.args.begin(), op.args.end());
    const int limitMs = op.mandatedMs + settings_.marginMs;
    RunResult r = runProgram(argv, std::chrono::milliseconds(limitMs), &stopping_);
    return reportRun(op, r, limitMs);
}

std::optional<RunReport> ToolRunner::runClaimed(const Operation& op, std::string& busy) {
    std::shared_ptr<Claim> held = claims_.claim(op.kind, op.devices, false, busy);
    if (!held) return std::nullopt;
    return run(op);
}

Listings::Outcome ToolRunner::list(const Operation& op) {
    return listings_.run(op, [this](const Operation& o) { return run(o); });
}

ImageCheck ToolRunner::checkImage(const std::string& path) {
    RunResult r = runProgram({programPath(IMAGE_CHECK_PROGRAM), path},
                             std::chrono::milliseconds(IMAGE_CHECK_LIMIT_MS), &stopping_);
    return imageCheckOf(r);
}

}  // namespace kelto::web

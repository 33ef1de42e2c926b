// The steps of an update in its supervisor (supervisor process): each
// device's tool run, then whether the device came back, read with the tool's
// own listing (verify.h); a batch stops at its first device that is not
// verified, and the recovery form lists the bus before and after its run.
// The tool runs themselves are the caller's (supervisor.cpp): the steps see
// only their results.
//
//   Command c = {steps {3}, "Lumabar", listMs 1800, ...};
//   runSteps(c, jobDir, out, runTool) -> {last run, 3, {"outcome":"verified",
//       "outcome_words":"Lumabar 3 is back with firmware 2.1 ...","versions":{...}}}
#ifndef KELTO_WEB_UPDATES_SUPERVISOR_STEPS_H
#define KELTO_WEB_UPDATES_SUPERVISOR_STEPS_H

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/process.h"
#include "updates/update_command.h"

namespace kelto::web {

// The supervisor's verdict on the whole job, added to outcome.json.
struct Verdict {
    RunResult last;  // the last tool run
    int lastDevice = 0;
    nlohmann::json doc;  // "outcome", "outcome_words", and "versions", "came_back" or "devices"
};

// One step's tool run, its output into the job's files.
using RunStep = std::function<RunResult(const Step& step)>;

// The update's steps in order, `out` being the tool's standard output file,
// where a batch marks each device's start (DEVICE_MARK); a batch records its
// devices' verdicts so far in the job's JOB_DEVICES.
Verdict runSteps(const Command& c, const std::string& jobDir, int out, const RunStep& run);

}  // namespace kelto::web

#endif

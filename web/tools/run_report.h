// A finished tool run as the document the API returns, and how it ended in
// one word (RunEnd), which the API turns into its answer's status
// (api/answers.h); nothing here knows HTTP.
//
//   reportRun(`kelto_lumabar 3 name`, exited 0 with {"name":"Front"}, 1700)
//     -> {Succeeded, {"tool":"kelto_lumabar","args":["3","name"],"ok":true,"exit_status":0,
//                     "status_text":"success","result":{"name":"Front"},"stdout":...,
//                     "stderr":...,"ms":40,"timed_out":false,"signal":null}}
//   reportRun(the same, killed at its limit, 1700)
//     -> {TimedOut, {..., "ok":false, "status_text":"stopped at its time limit",
//                    "error":"kelto_lumabar did not finish within 1700 ms and was stopped"}}
//   hidePath(doc, "/state/jobs/3f9c.../image.hex", "front.hex"): every such path in the
//     document's strings reads "front.hex"
#ifndef KELTO_WEB_TOOLS_RUN_REPORT_H
#define KELTO_WEB_TOOLS_RUN_REPORT_H

#include <nlohmann/json.hpp>
#include <string>

#include "tools/operations.h"
#include "tools/process.h"

namespace kelto::web {

// How a run ended, as far as its caller is concerned.
enum class RunEnd {
    Succeeded,   // it exited with its success status and printed what it must
    Failed,      // it exited with another status, printed no JSON object, or a signal ended it
    TimedOut,    // it was stopped at its time limit
    Stopped,     // it was stopped because the server is shutting down
    NotStarted,  // its program could not be started
};

// The document of a finished run:
//   {"tool", "args", "ok", "exit_status" (null unless it exited), "status_text",
//    "error" (the tool's own text, or what went wrong; absent on success),
//    "result" (its JSON object, or null), "stdout", "stderr", "ms",
//    "timed_out", "signal" (null unless one ended it)}
struct RunReport {
    RunEnd end;
    nlohmann::json doc;
};
RunReport reportRun(const Operation& op, const RunResult& run, int limitMs);

// Replaces every `path` in the strings of `doc` ("stdout", "stderr",
// "error") with `shown`, so that no document of the API shows a path of the
// server.
void hidePath(nlohmann::json& doc, const std::string& path, const std::string& shown);

}  // namespace kelto::web

#endif

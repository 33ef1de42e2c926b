#include "tools/run_report.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "tools/tool_facts.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr int LIGHTING_SENT = 99;  // a lighting command's success

// How a run ended: its end, its status in words, and the error text (used
// only when it did not succeed).
struct Ending {
    RunEnd end;
    std::string words;
    std::string error;
};

std::optional<json> jsonObject(const std::string& text) {
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// A run that was stopped (or whose time limit came, or the server's stop,
// before it could start: then startError says so), was never started, or
// that a signal ended.
Ending stoppedEnding(const std::string& program, const RunResult& run, int limitMs) {
    if (run.timedOut)
        return {RunEnd::TimedOut, "stopped at its time limit",
                run.started ? program + " did not finish within " + std::to_string(limitMs) +
                                  " ms and was stopped"
                            : run.startError};
    if (run.aborted)
        return {RunEnd::Stopped, "stopped: the server is shutting down",
                run.started ? program + " was stopped because the server is shutting down"
                            : run.startError};
    if (!run.started) return {RunEnd::NotStarted, "could not be started", run.startError};
    return {RunEnd::Failed, "ended by a signal",
            program + " was ended by signal " + std::to_string(run.signal) + " (" +
                strsignal(run.signal) + ")"};
}

// A run that exited: its own error text, else the last line of its
// standard error, else its status in words.
Ending exitedEnding(const Operation& op, const std::string& program, const RunResult& run,
                    const std::optional<json>& result) {
    bool ok = run.exitStatus == 0 || (op.lighting && run.exitStatus == LIGHTING_SENT);
    Ending e{RunEnd::Failed, runStatusWords(run), ""};
    if (result && result->contains("error") && (*result)["error"].is_string())
        e.error = (*result)["error"].get<std::string>();
    else if (!ok)
        e.error = lastLine(run.err).empty() ? e.words : lastLine(run.err);
    if (ok && op.printsJson && !result) {
        ok = false;
        e.error = program + " printed no JSON object";
    }
    if (ok) e.end = RunEnd::Succeeded;
    return e;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

RunReport reportRun(const Operation& op, const RunResult& run, int limitMs) {
    const std::string program = toolInfo(op.kind).program;
    json doc = {{"tool", program},           {"args", op.args},
                {"stdout", run.out},         {"stderr", run.err},
                {"timed_out", run.timedOut}, {"ms", std::lround(run.seconds * 1000)}};
    doc["exit_status"] = run.exited ? json(run.exitStatus) : json();
    doc["signal"] = run.signal ? json(run.signal) : json();
    const std::optional<json> result = jsonObject(run.out);
    doc["result"] = result ? *result : json();
    const bool exited = run.started && !run.timedOut && !run.aborted && run.exited;
    const Ending e =
        exited ? exitedEnding(op, program, run, result) : stoppedEnding(program, run, limitMs);
    doc["ok"] = e.end == RunEnd::Succeeded;
    doc["status_text"] = e.words;
    if (e.end != RunEnd::Succeeded) doc["error"] = e.error;
    return {e.end, doc};
}

void hidePath(json& doc, const std::string& path, const std::string& shown) {
    if (path.empty()) return;
    if (doc.is_string()) {
        std::string text = doc.get<std::string>();
        replaceAll(text, path, shown);
        doc = text;
    } else if (doc.is_structured()) {
        for (json& member : doc) hidePath(member, path, shown);
    }
}

}  // namespace kelto::web

// The files of one firmware update's job directory, shared by the server
// and the update's supervisor (kelto_web --run-update): the server writes
// job.json, command.json and image.hex; the supervisor the rest. The directory is
// STATE/jobs/ID, mode 0700, every file in it 0600:
//
//   job.json      what the API shows of the job, written once by the server before the
//                 update starts: {"id", "kind", "device", "file", "check", "limit_ms", "started"}
//   command.json  the tool runs and their time limits, for the supervisor: one step per
//                 device (one with device 0 for the recovery form), and how to verify them:
//                 {"argv": [the first step's], "limit_ms": 10470, "batch": false,
//                  "steps": [{"device": 3, "argv": ["/usr/bin/kelto_lumabar", "3", "firmware",
//                             "STATE/jobs/ID/image.hex"], "limit_ms": 10470}],
//                  "device_name": "Lumabar", "list_ms": 1800, "list_all_ms": 3800}
//   image.hex     the uploaded image; the supervisor removes it once the tool has ended
//   lock          flock()ed by the supervisor (and inherited by the tool) while they run
//   stdout        the tool's standard output: "Total pages: 12", then "1" to "12"; in a
//                 batch each device's run follows a line "--- device 4" (DEVICE_MARK)
//   stderr        the tool's standard error
//   outcome.json  written by the supervisor when the tool has ended (temp file, rename):
//                 {"started", "ended", "ms", "exited", "exit_status", "signal",
//                  "timed_out", "start_error"} of the last tool run, and the verdict:
//                 "outcome", "outcome_words", "device" (of the last run), and "versions"
//                 (by ID), "came_back" (recovery form) or "devices" (batch)
//   devices.json  a batch's devices' verdicts so far, rewritten after each device:
//                 {"devices": [{"id": 4, "outcome": "verified", ...}, {"id": 5, "outcome": null}]}
//
//   newJobId()                        -> "3f9c0e1a7b2d4c5e8f60718293a4b5c6" (128 random bits)
//   isJobId("42")                     -> false
//   outcomeDocument(run, t0, t1)      -> {"exited":true,"exit_status":0,...}
//   runFromOutcome(outcome).exitStatus -> 0
//   progressLine("Total pages: 12", pages, page) -> pages == 12
#ifndef KELTO_WEB_UPDATES_JOB_FILES_H
#define KELTO_WEB_UPDATES_JOB_FILES_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/process.h"

namespace kelto::web {

inline constexpr char JOB_INFO[] = "job.json";
inline constexpr char JOB_COMMAND[] = "command.json";
inline constexpr char JOB_IMAGE[] = "image.hex";
inline constexpr char JOB_LOCK[] = "lock";
inline constexpr char JOB_STDOUT[] = "stdout";
inline constexpr char JOB_STDERR[] = "stderr";
inline constexpr char JOB_OUTCOME[] = "outcome.json";
inline constexpr char JOB_DEVICES[] = "devices.json";
// The line before each device's run in a batch's stdout: DEVICE_MARK and the ID.
inline constexpr char DEVICE_MARK[] = "--- device ";

// The option that starts kelto_web as the supervisor of a job:
// `kelto_web --run-update JOBDIR`.
inline constexpr char RUN_UPDATE_OPTION[] = "--run-update";

// Hex digits of a job ID: 128 bits from getrandom().
constexpr size_t JOB_ID_DIGITS = 32;

// A new job ID, or "" with `error` when the kernel gives no random bytes.
std::string newJobId(std::string& error);

// JOB_ID_DIGITS lower-case hex digits.
bool isJobId(const std::string& text);

// "dir/name".
std::string inDir(const std::string& dir, const char* name);

// Writes `doc` to dir/name through a temp file and a rename, so that a
// reader sees all of it or nothing; mode 0600. False with `error`. Text that
// is not UTF-8 is written as U+FFFD (base/json_text.h), but in command.json,
// whose paths must arrive as they are: it is not written then.
bool writeJsonFile(const std::string& dir, const char* name, const nlohmann::json& doc,
                   std::string& error);

// The JSON object in dir/name, or nothing when it is missing, unreadable or
// not a JSON object.
std::optional<nlohmann::json> readJsonFile(const std::string& dir, const char* name);

// Up to `limit` bytes of the file at `path` ("" when missing); `truncated`
// set when it holds more.
std::string readCapped(const std::string& path, size_t limit, bool& truncated);

// Opens (creating, mode 0600) the job's lock file, close-on-exec: a
// descriptor, or -1 with errno.
int openJobLock(const std::string& jobDir);

// Whether a process holds the job's lock: a supervisor or its tool runs.
bool jobLockHeld(const std::string& jobDir);

// The outcome file's document for a finished run that began at `started`
// and ended at `ended` (utcNow() texts, base/utc_time.h).
nlohmann::json outcomeDocument(const RunResult& run, const std::string& started,
                               const std::string& ended);

// A run's result from its outcome document (without its output).
RunResult runFromOutcome(const nlohmann::json& outcome);

// Follows one line of an update's standard output: "Total pages: N" sets
// `pages`, a line of 1 to 8 digits sets `page`; anything else is ignored.
void progressLine(const std::string& line, std::atomic<int>& pages, std::atomic<int>& page);

// Reads a file that another process appends to, line by line, from where
// the last poll stopped.
// Called with each complete line of a tool's standard output (without its '\n').
using LineSink = std::function<void(const std::string& line)>;

class OutputFollower {
  public:
    explicit OutputFollower(std::string path) : path_(std::move(path)) {}
    ~OutputFollower();
    OutputFollower(const OutputFollower&) = delete;
    OutputFollower& operator=(const OutputFollower&) = delete;

    // Hands every complete new line (without '\n') to `sink`; at `end`, the
    // last line too when it has no '\n'. A missing file is no error: it may
    // not have been created yet.
    void poll(const LineSink& sink, bool end = false);

  private:
    std::string path_;
    int fd_ = -1;
    std::string partial_;
};

}  // namespace kelto::web

#endif

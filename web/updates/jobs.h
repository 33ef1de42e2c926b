// Firmware updates run in the background, one job each, so that the page can
// poll their progress. Each job is a directory under the state directory
// (job_files.h) and a supervisor process (supervisor.h) that runs the tool,
// so an update does not depend on the server: a server that starts on the
// same state directory recovers the jobs it finds there, following a running
// one to its end and reporting a finished one. The server owns one Jobs
// table; a thread of it follows each running job (server process; the
// supervisor's own code is supervisor.cpp).
//
//   Jobs jobs;
//   jobs.open("/home/u/.local/state/kelto-web", "/proc/self/exe", claims, err);
//   UpdateStart update;  update.kind = Kind::Lumabar;  update.device = 3;  update.pages = 12;
//   update.program = "/usr/bin/kelto_lumabar";  update.fileName = "front.hex";  ...
//   auto job = jobs.start(update, upload, claim, err);
//   jobs.find(job->id)   -> the same job while it is kept
//   jobDocument(*job) ->
//     {"check":{...},"device":3,"ended":null,"file":"front.hex","id":"3f9c...","kind":"lumabar",
//      "limit_ms":6480,"page":0,"pages":12,"recovered":false,"run":null,
//      "started":"2026-01-31T12:34:56.789Z","state":"running"}
//   jobs.list()          -> {"jobs":[the kept jobs' documents, newest first]}
//   ... once done, with the supervisor's verdict:
//     {..., "done":true, "outcome":"verified", "outcome_words":"Lumabar 3 is back with ...",
//      "versions":{"bootloader":"1.0","firmware":"2.1","hardware":"1.0"}, ...}
//   jobs.running(Kind::Lumabar) -> {"job":"3f9c...","id":3} while it runs, else null
//   jobs.waitForAll();   // every running job has ended
#ifndef KELTO_WEB_UPDATES_JOBS_H
#define KELTO_WEB_UPDATES_JOBS_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/claims.h"
#include "tools/tool_facts.h"
#include "updates/job_report.h"
#include "updates/update_command.h"
#include "updates/uploads.h"

namespace kelto::web {

// Must outlive its job threads: call waitForAll before destroying it; the
// Claims given to open() must outlive it.
class Jobs {
  public:
    // Opens (creating, mode 0700) stateDir/jobs and recovers the jobs there:
    // a running one is followed again and holds its devices and the bus in
    // `claims`; a finished one (or one whose supervisor ended without an
    // outcome) is reported; leftovers (images, temp files, incomplete job
    // directories, finished jobs older than the kept ones) are removed.
    // `self` is the program file started as each update's supervisor. False
    // with `error` when the directory cannot be used.
    bool open(const std::string& stateDir, const std::string& self, Claims& claims,
              std::string& error);

    // Moves `image` into a new job directory and starts the update's
    // supervisor; the job holds `claim` until the update has ended. Null
    // with `error` when it cannot be started (nothing is left behind).
    std::shared_ptr<Job> start(const UpdateStart& update, std::shared_ptr<TempFile> image,
                               std::shared_ptr<Claim> claim, std::string& error);

    // The job with this ID, or null.
    std::shared_ptr<Job> find(const std::string& id);

    // {"jobs": [...]}: every kept job's document, newest first.
    nlohmann::json list();

    // The running update of `kind`: {"job": its ID, "id": the device's ID,
    // null for the recovery form}, or null when none runs.
    nlohmann::json running(Kind kind);

    // Waits until every running job has ended.
    void waitForAll();

  private:
    std::shared_ptr<Job> recover(const std::string& id, Claims& claims);
    void reportEnded(const std::shared_ptr<Job>& job, const std::optional<nlohmann::json>& outcome);
    void add(const std::shared_ptr<Job>& job);
    void follow(std::shared_ptr<Job> job, std::shared_ptr<Claim> claim, pid_t supervisor);
    void finished(const std::shared_ptr<Job>& job, nlohmann::json run, nlohmann::json ended);
    void prune();

    std::string jobsDir_;
    std::string self_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    int running_ = 0;
};

}  // namespace kelto::web

#endif

// Firmware updates run in the background, one job each, so that the page can
// poll their progress. Each job is a directory under the state directory
// (job_files.h) and a supervisor process (supervisor.h) that runs the tool,
// so an update does not depend on the server: a server that starts on the
// same state directory recovers the jobs it finds there, following a running
// one to its end and reporting a finished one. The server owns one Jobs
// table; a thread of it follows each running job.
//
//   Jobs jobs;
//   jobs.open("/home/u/.local/state/kelto-web", "/proc/self/exe", claims, err);
//   UpdateStart update;  update.kind = Kind::Lumabar;  update.device = 3;  update.pages = 12;
//   update.program = "/usr/bin/kelto_lumabar";  update.fileName = "front.hex";  ...
//   auto job = jobs.start(update, upload, claim, err);
//   jobs.find(job->id)   -> the same job while it is kept
//   Jobs::document(*job) ->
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
#include <string>
#include <vector>

#include "tools/claims.h"
#include "tools/tool_facts.h"
#include "updates/uploads.h"

namespace kelto::web {

// One firmware update. `info` (job.json) is fixed when it starts; page
// counts up as the tool reports pages; run is its report once done.
struct Job {
    std::string id;
    std::string dir;
    nlohmann::json info;
    bool recovered = false;  // started by an earlier server
    std::atomic<int> pages{0};
    std::atomic<int> page{0};
    std::mutex mutex;
    bool done = false;
    nlohmann::json run;    // reportRun's document, the image's path replaced by its file name
    nlohmann::json ended;  // when the tool ended; null while running or when unknown
    nlohmann::json verdict = nlohmann::json::object();  // outcome.json's "outcome",
                                                        // "outcome_words", ...; null while running
    // A batch's progress: the device whose run the output follows now (0:
    // none yet), and each device's {page, pages} seen so far.
    int currentDevice = 0;
    std::map<int, std::pair<int, int>> devicePages;
};

// What the server asks for when it starts an update, set member by member:
//   UpdateStart update;  update.kind = Kind::Lumabar;  update.device = 3;  ...
struct UpdateStart {
    Kind kind = Kind::Lumabar;
    int device = 0;          // the device by its ID; 0: the recovery form, or a batch
    std::vector<int> batch;  // a batch's devices in order; empty otherwise
    std::string program;     // the tool's program file
    int pages = 0;           // of the checked image
    std::string fileName;    // as uploaded; shown in place of the image's path
    nlohmann::json check;    // kelto_hexcheck's summary of the image
    std::string bootcheck;   // what the bootloader check said ("clear", ...); "" when none ran
    int searchMs = 0;        // how long a recovery update may search for its device
    int marginMs = 0;        // added to each run's own waits for its time limit
    int listMs = 0;          // the time limit of `list ID`, to verify a device by its ID
    int listAllMs = 0;       // the time limit of `list`, to verify the recovery form
};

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

    // The members of its info and {"id", "state": "running" | "done",
    // "pages", "page", "run" (null while running), "ended", "recovered",
    // "done", "outcome" and "outcome_words" (null while running)}, with
    // "versions" for an update by ID, "came_back" for the recovery form, and
    // "devices" ([{"id","outcome","outcome_words","versions","page","pages"}])
    // for a batch, whose "page" and "pages" are those of its current device.
    static nlohmann::json document(Job& job);

  private:
    std::shared_ptr<Job> recover(const std::string& id, Claims& claims);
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

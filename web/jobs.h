// Firmware updates run in the background, one job each, so that the page can
// poll their progress. The server owns one Jobs table; each job runs on a
// thread of its own.
//
//   Jobs jobs;
//   auto job = jobs.start({{"kind", "lumabar"}}, [](Job& j) { j.pages = 4; ...; return run; });
//   jobs.find(job->id)   -> the same job while it is kept
//   Jobs::document(*job) ->
//   {"id":1,"kind":"lumabar","page":0,"pages":4,"run":null,"state":"running"} jobs.waitForAll(); //
//   every job thread has ended
#ifndef KELTO_WEB_JOBS_H
#define KELTO_WEB_JOBS_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kelto::web {

// One firmware update. `info` is fixed when it starts; page counts up as
// the tool reports pages; run is its report once done.
struct Job {
    int id = 0;
    nlohmann::json info;
    std::atomic<int> pages{0};
    std::atomic<int> page{0};
    std::mutex mutex;
    bool done = false;
    nlohmann::json run;
};

// Must outlive its job threads: call waitForAll before destroying it.
class Jobs {
  public:
    // Registers a job and runs `work` for it on a thread of its own; what
    // `work` holds is released before the job counts as done. The newest
    // finished jobs are kept for polling; older ones are forgotten.
    std::shared_ptr<Job> start(nlohmann::json info, std::function<nlohmann::json(Job&)> work);

    // The job with this ID, or null.
    std::shared_ptr<Job> find(int id);

    // Waits until every job thread has ended.
    void waitForAll();

    // {"id", "state": "running" | "done", "pages", "page", "run" (null while
    // running)} and the members of its info.
    static nlohmann::json document(Job& job);

  private:
    void finished(const std::shared_ptr<Job>& job, nlohmann::json run);
    void prune();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, std::shared_ptr<Job>> jobs_;
    int nextId_ = 1;
    int running_ = 0;
};

}  // namespace kelto::web

#endif

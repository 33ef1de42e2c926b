#include "jobs.h"

#include <thread>

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr size_t KEPT_FINISHED_JOBS = 16;

bool isDone(Job& job) {
    std::lock_guard<std::mutex> lock(job.mutex);
    return job.done;
}

}  // namespace

std::shared_ptr<Job> Jobs::start(json info, std::function<json(Job&)> work) {
    auto job = std::make_shared<Job>();
    job->info = std::move(info);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job->id = nextId_++;
        jobs_[job->id] = job;
        ++running_;
    }
    std::thread([this, job, work = std::move(work)]() mutable {
        json run = work(*job);
        work = nullptr;  // what it holds (claims, the upload) goes before the job counts as ended
        finished(job, std::move(run));
    }).detach();
    return job;
}

std::shared_ptr<Job> Jobs::find(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

void Jobs::waitForAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
}

json Jobs::document(Job& job) {
    json doc = job.info;
    doc["id"] = job.id;
    doc["pages"] = job.pages.load();
    doc["page"] = job.page.load();
    std::lock_guard<std::mutex> lock(job.mutex);
    doc["state"] = job.done ? "done" : "running";
    doc["run"] = job.done ? job.run : json();
    return doc;
}

void Jobs::finished(const std::shared_ptr<Job>& job, json run) {
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->run = std::move(run);
        job->done = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    prune();
    changed_.notify_all();
}

// Forgets the oldest finished jobs beyond KEPT_FINISHED_JOBS; mutex_ held.
void Jobs::prune() {
    size_t finished = 0;
    for (auto& entry : jobs_) finished += isDone(*entry.second);
    for (auto it = jobs_.begin(); it != jobs_.end() && finished > KEPT_FINISHED_JOBS;) {
        if (isDone(*it->second)) {
            it = jobs_.erase(it);
            --finished;
        } else {
            ++it;
        }
    }
}

}  // namespace kelto::web

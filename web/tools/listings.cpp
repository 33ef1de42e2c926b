/*
 * Merges identical reads. The first request for a kind and argument list registers a Running entry
 * and calls the runner outside the mutex. Later requests with the same key find that entry, wait
 * on ended_ until it is done, and take its report.
 */
#include "tools/listings.h"

namespace kelto::web {

Listings::Outcome Listings::run(const Operation& op, const Runner& runner) {
    const Key key{op.kind, op.args};
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = running_.find(key);
    if (found != running_.end()) {
        std::shared_ptr<Running> shared = found->second;
        ++shared->waiting;
        // The copied shared_ptr keeps the entry alive after finish has erased it from running_.
        ended_.wait(lock, [&] { return shared->done; });
        return {shared->report, true};
    }
    auto mine = std::make_shared<Running>();
    running_[key] = mine;
    lock.unlock();
    // Whatever happens to the run, the requests that wait for it get an answer.
    auto finish = [&](const RunReport& report) {
        lock.lock();
        mine->report = report;
        mine->done = true;
        running_.erase(key);
        ended_.notify_all();
    };
    // If the runner throws, the waiters still get an answer, this not-started report, before the
    // exception goes on.
    RunReport report{RunEnd::NotStarted,
                     {{"ok", false}, {"error", "the listing could not be run"}}};
    try {
        report = runner(op);
    } catch (...) {
        finish(report);
        throw;
    }
    finish(report);
    return {report, false};
}

int Listings::waiting(const Operation& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = running_.find({op.kind, op.args});
    return found == running_.end() ? 0 : found->second->waiting;
}

}  // namespace kelto::web

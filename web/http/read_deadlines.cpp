/*
 * A watchdog thread wakes once a second and takes the same mutex the connection threads use to
 * record whether each request is still arriving and since when. stop() sets stopping_ under the
 * lock before notifying, so the wait predicate sees it and the loop ends.
 */
#include "http/read_deadlines.h"

#include <sys/socket.h>

namespace kelto::web {

void ReadDeadlines::start() {
    watchdog_ = std::thread([this] { watch(); });
}

void ReadDeadlines::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
}

void ReadDeadlines::reading(const void* connection, int fd, bool reading) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates the entry the first time a connection reports, so no separate
    // registration call is needed.
    Entry& e = open_[connection];
    if (fd >= 0) e.fd = fd;
    e.reading = reading;
    e.since = Clock::now();
}

void ReadDeadlines::closed(const void* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(connection);
}

void ReadDeadlines::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
        const Clock::time_point now = Clock::now();
        for (auto& [connection, e] : open_) {
            if (!e.reading || e.fd < 0 || now - e.since < limit_) continue;
            // reading is cleared so the same connection is not shut down again on later passes.
            shutdown(e.fd, SHUT_RDWR);  // the connection's thread sees the end and closes it
            e.reading = false;
        }
    }
}

}  // namespace kelto::web

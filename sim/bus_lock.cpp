// The locks of the bus: flock and open-file-description byte-range locks,
// waited for within a bound.
#include "bus_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "bus_files.h"

namespace kelto::sim {

bool tryLock(int fd, int op, LockSpan span) {
    // A zero length selects flock of the whole file; LOCK_NB keeps it from blocking.
    if (span.len == 0) return flock(fd, op | LOCK_NB) == 0;
    struct flock range {};
    range.l_type = static_cast<short>(op == LOCK_UN ? F_UNLCK : op == LOCK_SH ? F_RDLCK : F_WRLCK);
    range.l_whence = SEEK_SET;
    range.l_start = span.start;
    range.l_len = span.len;
    // F_OFD_SETLK never waits. A conflicting lock fails with EACCES or EAGAIN, and both are mapped
    // to EWOULDBLOCK, so callers test one value.
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
    if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
    return false;
}

bool lockBounded(int fd, int op, LockSpan span, long waitMs) {
    long waitedUs = 0;
    long stepUs = 50;
    for (;;) {
        if (tryLock(fd, op, span)) return true;
        if (errno == EINTR) continue;
        // The wait counts the requested sleeps, not elapsed time, and an interrupted attempt is
        // not counted. With waitMs 0 there is a single attempt.
        if (errno != EWOULDBLOCK || waitedUs >= waitMs * 1000L) return false;
        struct timespec pause {
            0, stepUs * 1000
        };
        nanosleep(&pause, nullptr);
        waitedUs += stepUs;
        stepUs = std::min(stepUs * 2, 2000L);
    }
}

std::string lockError(const std::string& path) {
    if (errno == EWOULDBLOCK) {
        return "simulated bus " + path + " stayed locked by another process for " +
               std::to_string(kLockWaitMs / 1000) +
               " s (a stopped or hung program holds it); giving up";
    }
    return errnoText("cannot lock " + path);
}

FileLock::FileLock(Bus& bus, int fd, int op, LockSpan span) : fd_(fd), span_(span) {
    // Once a wait of this process has run out, every later lock through the same Bus makes one
    // attempt only.
    ok_ = lockBounded(fd_, op, span_, bus.lockGaveUp ? 0 : kLockWaitMs);
    if (!ok_ && errno == EWOULDBLOCK) bus.lockGaveUp = true;
}

FileLock::~FileLock() {
    if (ok_) tryLock(fd_, LOCK_UN, span_);
}

}  // namespace kelto::sim

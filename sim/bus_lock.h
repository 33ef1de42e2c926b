// Internal to sim/ (the simulated bus's own units; callers use sim_bus.h).
// The locks of the bus: what each covers, a bounded wait for them, and a
// holder for a scope.
//
//   {
//       FileLock lock(bus, bus.stateFd, LOCK_EX, kStateLock);
//       if (!lock.ok()) return fail(lockError(statePath(bus.dir)));
//       ...change the state...
//   }  // unlocked here
//   lockError(path) after a wait ran out
//     -> "simulated bus /tmp/bus/bus.state stayed locked by another process for 5 s
//         (a stopped or hung program holds it); giving up"
//
// What a lock covers. The directory is locked whole with flock (while a
// state file is created). The state file carries two locks as one-byte
// ranges of open-file-description locks (fcntl F_OFD_SETLK), which the
// kernel, like flock's, drops when the file's last descriptor closes, a
// killed holder's included: byte 0 for the state (shared to read,
// exclusive to change), byte 1 for the trace (every trace write, so that
// lines go out in time order). A send takes both with one call; a receive
// that hands a frame over takes only the trace's, so a reader of the state
// does not hold it up.
#ifndef KELTO_SIM_BUS_LOCK_H
#define KELTO_SIM_BUS_LOCK_H

#include <sys/file.h>
#include <sys/types.h>

#include <string>

#include "sim_bus.h"

namespace kelto::sim {

struct LockSpan {
    off_t start;
    off_t len;  // 0: flock of the whole file
};
constexpr LockSpan kDirectoryLock{0, 0};
constexpr LockSpan kStateLock{0, 1};
constexpr LockSpan kTraceLock{1, 1};
constexpr LockSpan kStateAndTraceLock{0, 2};

// One attempt, without waiting: one system call. op: LOCK_SH, LOCK_EX or
// LOCK_UN. A lock held by another fails with EWOULDBLOCK.
bool tryLock(int fd, int op, LockSpan span);

// tryLock with a bounded wait: polls with growing sleeps (50 us doubling up
// to 2 ms) for up to `waitMs` milliseconds, so a holder that never lets go
// ends the wait. EWOULDBLOCK after the wait.
bool lockBounded(int fd, int op, LockSpan span, long waitMs);

// The message for a lock of `path` that failed, from errno: the wait that
// ran out, or the error of the call.
std::string lockError(const std::string& path);

// Holds a lock of the bus for its lifetime. op: LOCK_SH or LOCK_EX. Waits
// kLockWaitMs at most, and once a wait of this process has run out, not at
// all: a program that polls the bus does not wait again at every call for
// the holder that made it give up (bus.lockGaveUp). After a failed lock,
// ok() is false and errno tells why.
class FileLock {
  public:
    FileLock(Bus& bus, int fd, int op, LockSpan span);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return ok_; }

  private:
    int fd_;
    LockSpan span_;
    bool ok_ = false;
};

}  // namespace kelto::sim

#endif

// The file lock behind every update lock (the CAN port's own, the simulated
// bus's, a SocketCAN interface's): an exclusive flock, taken without
// waiting, that the kernel drops when the last descriptor of its open file
// closes, the holder's death included. The bus backends' UpdateLock is
// FileLock (can_backend.h); the CAN port maps it to its own result.
//
//   std::string err;
//   updateLockName(0x1b07)                -> "update-1b07.lock"
//   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
//   flockWithoutWaiting(fd, path, &err)  -> kHeld (keep fd open), kBusy, or kError
//   fileLockHeld(path)                   -> true while another open file holds it
#ifndef KELTO_PLATFORM_FILE_LOCK_H
#define KELTO_PLATFORM_FILE_LOCK_H

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kelto {

enum class FileLock {
    kHeld,  // this open file holds the lock
    kBusy,  // another open file of the path holds it
    kError  // the file could not be opened or locked; *error says why
};

// "update-1b07.lock": the lock file of bootloader kind `bootHighHalf`.
inline std::string updateLockName(uint16_t bootHighHalf) {
    char name[24];
    std::snprintf(name, sizeof name, "update-%04x.lock", bootHighHalf);
    return name;
}

// Locks `fd`, just opened on `path` (negative when the open failed, with
// errno set); a signal during the call does not end it. kHeld: the lock
// lasts while fd stays open. Otherwise fd is closed and errno says why:
// kBusy when another open file of `path` holds the lock, kError with one
// line in *error.
inline FileLock flockWithoutWaiting(int fd, const std::string& path, std::string* error) {
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return FileLock::kError;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return FileLock::kHeld;
    const int err = errno;
    close(fd);
    errno = err;
    if (err == EWOULDBLOCK) return FileLock::kBusy;
    *error = "cannot lock " + path + ": " + std::strerror(err);
    return FileLock::kError;
}

// Whether another open file holds the lock of `path` now, without taking
// it: false when the file does not exist, or when this call could lock it
// (it lets go at once).
inline bool fileLockHeld(const std::string& path) {
    std::string ignored;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const FileLock got = flockWithoutWaiting(fd, path, &ignored);
    if (got == FileLock::kHeld) close(fd);
    return got == FileLock::kBusy;
}

}  // namespace kelto

#endif

// The bus directory and its files: checks, opens, whole-buffer reads and writes.
#include "bus_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace kelto::sim {

namespace {

// A file counts as ours when the effective user or root owns it.
bool ownedByUs(uid_t owner) {
    return owner == geteuid() || owner == 0;
}

}  // namespace

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void killPoint() {
#ifdef KELTO_SIM_KILL_POINTS
    // The countdown is read from the environment once, on the first call. A missing or non-numeric
    // value gives 0, which never fires. For example, with KELTO_SIM_KILL_AT=3 the first two calls
    // count down to 2 and 1, and the third reaches 0 and raises SIGKILL.
    static long left = [] {
        const char* at = std::getenv("KELTO_SIM_KILL_AT");
        return at != nullptr ? std::atol(at) : 0L;
    }();
    if (left > 0 && --left == 0) raise(SIGKILL);
#endif
}

bool readAll(int fd, void* buf, size_t n, off_t at) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        // A return of 0 is end of file before n bytes, so the read fails. EINTR is retried.
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

bool writevAll(int fd, iovec* iov, int count, off_t at) {
    killPoint();
    for (;;) {
        // Empty pieces are skipped first, so a fully written vector returns true, and pwritev is
        // never called with an empty piece at the front.
        while (count > 0 && iov->iov_len == 0) {
            ++iov;
            --count;
        }
        if (count == 0) return true;
        ssize_t r = pwritev(fd, iov, count, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // A write that moves no bytes is reported as ENOSPC.
        if (r == 0) {
            errno = ENOSPC;
            return false;
        }
        at += r;
        // Moves iov past the bytes written. For example, with pieces of 10 and 20 bytes and r =
        // 15, the first piece is used up and count drops to 1. The second piece then starts 5
        // bytes in with 15 left, and the loop breaks.
        for (auto left = static_cast<size_t>(r); left > 0; ++iov, --count) {
            const size_t n = std::min(left, iov->iov_len);
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
            iov->iov_len -= n;
            left -= n;
            if (iov->iov_len != 0) break;
        }
    }
}

bool writeAll(int fd, const void* buf, size_t n, off_t at) {
    // iovec holds a non-const pointer, but pwritev only reads the buffer.
    iovec piece{const_cast<void*>(buf), n};
    return writevAll(fd, &piece, 1, at);
}

bool makeDirs(const std::string& dir, std::string* error) {
    // mkdir runs on every prefix that ends before a '/' and then on the whole path. Starting at 1
    // skips the root of an absolute path, so "/tmp/bus" makes "/tmp", then "/tmp/bus". EEXIST is
    // accepted even for a non-directory; openDirectory reports that case.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = errnoText("cannot create bus directory " + part);
            return false;
        }
    }
    return true;
}

int openDirectory(const std::string& dir, std::string* error) {
    struct stat link {};
    // Only a link owned by another user is refused here; a link of ours or of root is followed by
    // the open below.
    if (lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !ownedByUs(link.st_uid)) {
        *error = "bus directory " + dir + " is a symbolic link of another user; refusing it";
        return -1;
    }
    // O_DIRECTORY makes the open fail with ENOTDIR for anything that is not a directory.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ENOTDIR ? "bus directory " + dir + " is not a directory"
                                  : errnoText("cannot open bus directory " + dir);
        return -1;
    }
    struct stat st {};
    // These checks use the opened descriptor, so they apply to the directory actually reached,
    // after any link.
    if (fstat(fd, &st) != 0) {
        *error = errnoText("cannot open bus directory " + dir);
    } else if (!ownedByUs(st.st_uid)) {
        *error = "bus directory " + dir + " belongs to another user (uid " +
                 std::to_string(st.st_uid) + "); use a directory of your own";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = "bus directory " + dir + " is writable by other users; use a directory " +
                 "only you can write to (chmod go-w)";
    } else {
        return fd;
    }
    // Every refused case closes the descriptor before returning -1.
    close(fd);
    return -1;
}

int openInDir(const Bus& bus, const char* name, int flags) {
    // The file is opened relative to dirFd, so the directory path is not resolved again.
    // O_NOFOLLOW makes a link fail with ELOOP, which openError reports in its own words.
    return openat(bus.dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string openError(const std::string& path) {
    if (errno == ELOOP)
        return path + " is a symbolic link; the simulated bus does not follow links";
    return errnoText("cannot open " + path);
}

std::string statePath(const std::string& dir) {
    return dir + "/" + kStateName;
}
std::string tracePath(const std::string& dir) {
    return dir + "/" + kTraceName;
}
std::string oldTracePath(const std::string& dir) {
    return dir + "/" + kOldTraceName;
}

}  // namespace kelto::sim

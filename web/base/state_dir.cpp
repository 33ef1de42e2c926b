/*
 * Finds, creates, checks and locks the server's state directory. takeStateDir chains the steps:
 * the configured name or one from XDG_STATE_HOME or HOME, then openStateDir, which creates missing
 * directories, refuses one that is unsafe to share and resolves it with realpath, then
 * lockStateDir, which takes a lock on server.lock without waiting. Each step reports through
 * `error` and returns "" or -1, and the chain stops there. makePrivateDir holds a directory to a
 * stricter test of its own.
 */
#include "base/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "file_lock.h"

namespace kelto::web {

namespace {

constexpr char DIR_NAME[] = "kelto-web";
constexpr char SERVER_LOCK[] = "server.lock";

bool ownedByUs(uid_t owner) {
    // Root-owned counts as ours, so system directories such as / pass.
    return owner == geteuid() || owner == 0;
}

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// mkdir -p with mode 0700 for every directory it creates.
bool makeDirs(const std::string& dir, std::string& error) {
    // Every prefix that ends before a '/' is created, then the whole path: "/a/b" makes "/a" and
    // "/a/b"; starting at 1 skips the bare root.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        // EEXIST is accepted even for a file; refusal() rejects a non-directory afterwards.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = errnoText("cannot create the state directory " + part);
            return false;
        }
    }
    return true;
}

// Why `dir` must not be used, or "" when it may.
std::string refusal(const std::string& dir) {
    struct stat link {};
    // lstat runs first because stat follows links; a link of ours or root's is followed and its
    // target checked below.
    if (lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !ownedByUs(link.st_uid))
        return "state directory " + dir + " is a symbolic link of another user; refusing it";
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return errnoText("cannot use the state directory " + dir);
    if (!S_ISDIR(st.st_mode)) return "state directory " + dir + " is not a directory";
    if (!ownedByUs(st.st_uid))
        return "state directory " + dir + " belongs to another user (uid " +
               std::to_string(st.st_uid) + "); use a directory of your own";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "state directory " + dir +
               " is writable by other users; use a directory only you can write to (chmod go-w)";
    return "";
}

}  // namespace

std::string defaultStateDir(std::string& error) {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored and HOME is used.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/" + DIR_NAME;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/state/" + DIR_NAME;
    error = "neither XDG_STATE_HOME nor HOME is set: name a state directory with --state-dir";
    return "";
}

std::string openStateDir(const std::string& dir, std::string& error) {
    if (dir.empty()) {
        error = "the state directory needs a name";
        return "";
    }
    if (!makeDirs(dir, error)) return "";
    error = refusal(dir);
    if (!error.empty()) return "";
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved)) {
        error = errnoText("cannot use the state directory " + dir);
        return "";
    }
    return resolved;
}

bool makePrivateDir(const std::string& dir, std::string& error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errnoText("cannot create " + dir);
        return false;
    }
    struct stat st {};
    // lstat here refuses a symbolic link, and the owner must be this user exactly, without the
    // root exception of ownedByUs.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = dir + " is not a private directory of this user";
        return false;
    }
    return true;
}

int lockStateDir(const std::string& dir, std::string& error) {
    std::string path = dir + "/" + SERVER_LOCK;
    // O_NOFOLLOW refuses a symbolic link at the lock path.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    switch (flockWithoutWaiting(fd, path, &error)) {
        case FileLock::kHeld:
            return fd;
        case FileLock::kBusy:
            error = "another kelto_web uses the state directory " + dir;
            return -1;
        // `error` is left as flockWithoutWaiting wrote it.
        case FileLock::kError:
            break;
    }
    return -1;
}

std::string takeStateDir(const std::string& configured, std::string& error) {
    // When no default can be found, `dir` stays empty, openStateDir is skipped and its error is
    // kept.
    std::string dir = configured.empty() ? defaultStateDir(error) : configured;
    if (!dir.empty()) dir = openStateDir(dir, error);
    if (dir.empty() || lockStateDir(dir, error) < 0) return "";
    return dir;  // the lock's descriptor stays open, close-on-exec, until the process ends
}

}  // namespace kelto::web

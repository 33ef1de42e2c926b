// Internal to sim/ (the simulated bus's own units; callers use sim_bus.h).
// The bus directory and its files: the directory checks, opening a file in
// it without following links, and whole-buffer reads and writes at an offset.
//
//   std::string err;
//   makeDirs("/tmp/bus", &err);                 // mkdir -p, mode 0700
//   bus.dirFd = openDirectory("/tmp/bus", &err);  // -1: another user's or group-writable
//   int fd = openInDir(bus, kTraceName, O_RDWR);  // -1 with ELOOP on a link
//   if (fd < 0) err = openError(tracePath(bus.dir));
//     -> "/tmp/bus/trace.log is a symbolic link; the simulated bus does not follow links"
//   readAll(bus.stateFd, &header, sizeof header, 0)  -> false on end of file or error
//
// Every function sets errno on failure; those that take `error` also put a
// message in it.
#ifndef KELTO_SIM_BUS_FILES_H
#define KELTO_SIM_BUS_FILES_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "sim_bus.h"

namespace kelto::sim {

// Names of the files in the bus directory.
inline constexpr char kStateName[] = "bus.state";
inline constexpr char kStateNewName[] = "bus.state.new";  // a state file being built
inline constexpr char kTraceName[] = "trace.log";
inline constexpr char kOldTraceName[] = "trace.log.1";

// "<what>: <strerror(errno)>".
std::string errnoText(const std::string& what);

// Kill points of the test builds: with KELTO_SIM_KILL_AT=N in the
// environment, the process raises SIGKILL just before its Nth change of the
// state file (a write, a size change, the creating rename), so a test can
// stop a program at every such step in turn. Call it just before each such
// change. Without the variable nothing happens; builds without
// KELTO_SIM_KILL_POINTS have no such code.
void killPoint();

// Reads exactly `n` bytes at offset `at`, retrying after a short read; false
// on an error or end of file first.
bool readAll(int fd, void* buf, size_t n, off_t at);

// Writes every piece of `iov` from `at` on, retrying after a short write. A
// write that makes no progress (a full file system, the file-size limit)
// sets errno from the retry that fails. Changes `iov`. A kill point.
bool writevAll(int fd, iovec* iov, int count, off_t at);

// writevAll of one buffer.
bool writeAll(int fd, const void* buf, size_t n, off_t at);

// Creates `dir` and its missing parents (mode 0700).
bool makeDirs(const std::string& dir, std::string* error);

// Opens the bus directory, refusing one that another user could use to make
// this process write elsewhere: a link or a directory of another user, or a
// directory others may write to. The descriptor, or -1 with a message.
int openDirectory(const std::string& dir, std::string* error);

// Opens a file of the bus directory without following a link (mode 0600
// when O_CREAT creates it). A descriptor, or -1 with errno.
int openInDir(const Bus& bus, const char* name, int flags);

// The message for a failed open of `path`, from errno.
std::string openError(const std::string& path);

}  // namespace kelto::sim

#endif

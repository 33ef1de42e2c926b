// The supervisor of one firmware update: a small process of its own
// (kelto_web --run-update JOBDIR, an internal mode) that runs the update's
// tool so that the tool does not depend on the server being alive. The
// server starts it in a session of its own, so that signals to the server's
// process group never reach it or the tool.
//
//   std::string error;
//   pid_t pid = startSupervisor("/proc/self/exe", "/home/u/.local/state/kelto-web/jobs/3f9c...",
//                               lockFd, error);
//   // ... the supervisor runs command.json's steps (one tool run per device), stdout
//   // and stderr into the job directory, lists each device again to verify it, and
//   // writes outcome.json with the verdict ("outcome":"verified", ...) at the end:
//   runUpdate("/home/u/.local/state/kelto-web/jobs/3f9c...")  -> 0
#ifndef KELTO_WEB_UPDATES_SUPERVISOR_H
#define KELTO_WEB_UPDATES_SUPERVISOR_H

#include <sys/types.h>

#include <string>

namespace kelto::web {

// The option that selects the supervisor's mode of kelto_web.
inline constexpr char RUN_UPDATE_OPTION[] = "--run-update";

// Starts `self` (kelto_web's program file) as the supervisor of the job in
// `jobDir`, in a session of its own, standard input and output /dev/null,
// with `lockFd` (the job's lock, held) as its descriptor 3 so that the job
// counts as running from this moment on. Its pid, or -1 with `error`.
pid_t startSupervisor(const std::string& self, const std::string& jobDir, int lockFd,
                      std::string& error);

// The supervisor's work, in its own process: holds the job's lock (the one
// inherited as descriptor 3, or takes it), ignores SIGHUP, SIGINT, SIGTERM
// and SIGPIPE (and so does the tool), starts the tool of command.json in a
// process group of its own with standard input /dev/null and standard output
// and error to the job's files, kills that group with SIGKILL at the time
// limit, verifies each device with the tool's `list ID` (the recovery form:
// `list` before and after), stops a batch at the first device not verified,
// removes the image once the tools have ended, and writes outcome.json.
// Returns the exit status: 0 once the outcome is written, 1 when it cannot
// be (the server then reports the outcome as unknown).
int runUpdate(const std::string& jobDir);

}  // namespace kelto::web

#endif

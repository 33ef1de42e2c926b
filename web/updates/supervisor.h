// The supervisor of one firmware update, the code of its own process
// (kelto_web --run-update JOBDIR, an internal mode; main.cpp): it runs the
// update's tool so that the tool does not depend on the server being alive.
// The server starts it (updates/jobs.cpp) in a session of its own, so that
// signals to the server's process group never reach it or the tool. It
// shares nothing with the server but the job directory's files
// (job_files.h), which it writes: stdout, stderr, devices.json and, last,
// outcome.json.
//
//   // ... the supervisor runs command.json's steps (one tool run per device,
//   // supervisor_steps.h), stdout and stderr into the job directory, lists each device
//   // again to verify it, and writes outcome.json with the verdict
//   // ("outcome":"verified", ...) at the end:
//   runUpdate("/home/u/.local/state/kelto-web/jobs/3f9c...")  -> 0
#ifndef KELTO_WEB_UPDATES_SUPERVISOR_H
#define KELTO_WEB_UPDATES_SUPERVISOR_H

#include <string>

namespace kelto::web {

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

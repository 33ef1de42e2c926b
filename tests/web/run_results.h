// Finished runs for the tests, as a tool's run would have left them.
//
//   exited(26, "", "Error in hex file #3\n") -> started, exited with 26, that standard error
#ifndef KELTO_TESTS_WEB_RUN_RESULTS_H
#define KELTO_TESTS_WEB_RUN_RESULTS_H

#include <string>
#include <utility>

#include "tools/process.h"

namespace kelto::web {

inline RunResult exited(int status, std::string out = "", std::string err = "") {
    RunResult r;
    r.started = r.exited = true;
    r.exitStatus = status;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}

}  // namespace kelto::web

#endif

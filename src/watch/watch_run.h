// The two ways kelto_watch runs, each to its exit status (contract.h): 0,
// WATCH_TROUBLE, NO_DEVICES (after the summary, {"error":"No devices found"}
// as the tools print it), WATCH_BAD_LOG, WATCH_NO_STREAM. Events go to `out`
// a line each, flushed; problems to `err`, one line each.
#ifndef KELTO_WATCH_WATCH_RUN_H
#define KELTO_WATCH_WATCH_RUN_H

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

namespace watch {

// Analyses the log `in` (named `name` in error lines) as fast as it reads.
int runReplay(std::FILE* in, const std::string& name, std::FILE* out, std::FILE* err);

struct LiveOptions {
    double seconds = 0;        // 0: until *stop is set
    std::FILE* log = nullptr;  // --log, or null
    std::string logInterface;  // the interface name of its lines
};

// The live stream polled every POLL_MS through the clock seam, until
// `seconds` passed or *stop became non-zero (a signal handler sets it).
constexpr int POLL_MS = 40;
int runLive(const LiveOptions& options, std::FILE* out, std::FILE* err,
            const volatile std::sig_atomic_t* stop);

}  // namespace watch

#endif

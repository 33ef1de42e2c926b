// kelto_watch's command line:
//
//   kelto_watch [SECONDS] [--log FILE]   watch the bus (until SIGINT/SIGTERM without SECONDS)
//   kelto_watch --replay FILE|-          analyse a candump log (- : standard input)
//   kelto_watch --help | -h              the usage text
//
//   parseArgs({"5", "--log", "m.log"}) -> {LIVE, seconds 5, logPath "m.log"}
//   parseArgs({"--replay"})            -> {BAD, problem "--replay needs a FILE (or - for standard
//   input)"}
#ifndef KELTO_WATCH_WATCH_ARGS_H
#define KELTO_WATCH_WATCH_ARGS_H

#include <string>
#include <vector>

namespace watch {

// The longest watch SECONDS may ask for: a year.
constexpr double MAX_WATCH_SECONDS = 366.0 * 24 * 3600;

struct WatchArgs {
    enum Mode { LIVE, REPLAY, HELP, BAD } mode = LIVE;
    double seconds = 0;      // LIVE: 0 = until a signal
    std::string logPath;     // LIVE: --log FILE, empty without
    std::string replayPath;  // REPLAY: a file, or "-"
    std::string problem;     // BAD: one line saying what is wrong
};

WatchArgs parseArgs(const std::vector<std::string>& args);

// The usage text (--help on standard output; after a problem on standard error).
std::string usage();

}  // namespace watch

#endif

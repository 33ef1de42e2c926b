// kelto_watch: watches every Lumabar and TorvexC on the CAN bus (or a
// candump log of one) and reports, a JSON line each, when a device dropped
// out and for how long, status changes, two devices at one ID, and the
// bus's load and error counts; a summary ends the run. See watch_args.h for
// the command line, watch_run.h for the exit statuses, man kelto_watch.
//
//   kelto_watch 150 --log match.log   -> events while a match runs, then the summary
//   kelto_watch --replay match.log    -> the same events from the log, as fast as it reads
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract.h"
#include "log_writer.h"
#include "watch_args.h"
#include "watch_run.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStop(int) {
    stopRequested = 1;
}

// SIGINT and SIGTERM end the watch cleanly; a sleep they cut short is not resumed.
void catchStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int replay(const std::string& path) {
    if (path == "-") return watch::runReplay(stdin, "standard input", stdout, stderr);
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) {
        std::fprintf(stderr, "kelto_watch: %s: %s\n", path.c_str(), std::strerror(errno));
        return kelto::WATCH_BAD_LOG;
    }
    const int status = watch::runReplay(in, path, stdout, stderr);
    std::fclose(in);
    return status;
}

int live(const watch::WatchArgs& args) {
    watch::LiveOptions options;
    options.seconds = args.seconds;
    options.logInterface = watch::logInterfaceName(std::getenv("KELTO_CAN_BUS"));
    if (!args.logPath.empty()) {
        options.log = std::fopen(args.logPath.c_str(), "w");
        if (options.log == nullptr) {
            std::fprintf(stderr, "kelto_watch: --log %s: %s\n", args.logPath.c_str(),
                         std::strerror(errno));
            return kelto::WATCH_USAGE;
        }
    }
    catchStopSignals();
    const int status = watch::runLive(options, stdout, stderr, &stopRequested);
    if (options.log != nullptr && std::fclose(options.log) != 0) {
        std::fprintf(stderr, "kelto_watch: --log %s: %s\n", args.logPath.c_str(),
                     std::strerror(errno));
        return status == 0 ? kelto::WATCH_TROUBLE : status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const watch::WatchArgs args = watch::parseArgs(std::vector<std::string>(argv + 1, argv + argc));
    switch (args.mode) {
        case watch::WatchArgs::HELP:
            std::fputs(watch::usage().c_str(), stdout);
            return 0;
        case watch::WatchArgs::BAD:
            std::fprintf(stderr, "kelto_watch: %s\n%s", args.problem.c_str(),
                         watch::usage().c_str());
            return kelto::WATCH_USAGE;
        case watch::WatchArgs::REPLAY:
            return replay(args.replayPath);
        case watch::WatchArgs::LIVE:
            break;
    }
    return live(args);
}

// The bus watch: one kelto_watch at a time for the whole server, shared by
// every viewer of the page. It sends nothing on the bus and claims no device,
// so updates and settings go on while it runs.
//
// start() runs `kelto_watch SECONDS --log DIR/watch.log` with its standard
// error in DIR/stderr; a thread reads its lines into a WatchLog (the
// summary, its last line, also into DIR/summary.json) and stops it with
// SIGTERM, after which kelto_watch prints its summary and exits, when
//   - stop() asks for it,
//   - its SECONDS have passed (kelto_watch ends itself then; the server
//     stops it anyway at SECONDS plus a margin),
//   - no viewer has been there for the grace period (a page reload keeps
//     it),
//   - its log has grown past the bound (WATCH_LOG_BYTES; looked at once a
//     second, so it ends at most one second's frames and the summary's
//     flush beyond), or
//   - the server stops (close()).
// One that has not ended STOP_WAIT after SIGTERM is killed with its group.
// When it has ended the log gets one more line of the server's own,
// {"event":"ended","t":SECONDS,"exit_status":N,"signal":S,"reason":"...","status_text":"..."}
// ("t" from the start, as kelto_watch counts; "reason": "done", "stopped",
// "no viewer", "the server's limit", "the log's limit", "the server
// stopped", "not started"),
// and the viewers' streams end once they have read it.
//
//   Watch watch({"/usr/lib/kelto/bin/kelto_watch", state + "/watch", 1800});
//   watch.start(0, err)  -> WatchStart::Started (for the whole limit); again -> Running
//   Viewer v(watch);  v.joined() -> true (up to maxViewers at once)
//   watch.wait(v.number(), 0, 1s, 64 << 10) -> {lines so far, ended false}
//   watch.stop()         -> true; the lines end with "summary", then "ended"
#ifndef KELTO_WEB_WATCH_WATCH_H
#define KELTO_WEB_WATCH_WATCH_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "watch/watch_log.h"

namespace kelto::web {

// The default of the longest watch (kelto_web --watch-s), and its bound.
constexpr int DEFAULT_WATCH_SECONDS = 1800;
constexpr int MAX_WATCH_SECONDS = 24 * 3600;
// Viewers at once; one more is refused.
constexpr unsigned WATCH_VIEWERS = 16;
// How long a watch runs on without a viewer.
constexpr std::chrono::milliseconds WATCH_GRACE{10000};
// The lines a watch keeps for viewers who join late, and their bytes.
constexpr size_t WATCH_KEPT_LINES = 20000;
constexpr size_t WATCH_KEPT_BYTES = 8 << 20;
// A line of kelto_watch longer than this is cut off there (and so dropped
// as JSON that does not parse): a summary of 128 devices fits many times.
constexpr size_t WATCH_LINE_BYTES = 1 << 20;
// The bound of the watch's log file in the state directory (bytes): a whole
// bus at full load logs about 280 kB a second, so it holds about four
// minutes of that, and hours of a robot's usual bus.
constexpr off_t WATCH_LOG_BYTES = 64 << 20;

struct WatchOptions {
    std::string program;  // kelto_watch's path
    std::string dir;      // where its log, standard error and summary go (exists)
    int limitSeconds = DEFAULT_WATCH_SECONDS;  // the longest watch
    std::chrono::milliseconds grace = WATCH_GRACE;
    unsigned maxViewers = WATCH_VIEWERS;
    off_t logLimitBytes = WATCH_LOG_BYTES;  // the log's bound
};

enum class WatchStart { Started, Running, TooLong, Failed };

// What wait() gives a viewer: lines, and whether nothing more will come.
struct WatchBatch {
    std::vector<WatchLine> lines;
    bool ended = false;  // no watch runs and the lines were its last, or a newer one began
};

class Watch {
  public:
    explicit Watch(WatchOptions options);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Starts kelto_watch for `seconds` (0: the limit) unless one runs.
    // TooLong beyond the limit; Failed with `error` when it cannot start.
    WatchStart start(int seconds, std::string& error);

    // SIGTERM to the running watch: false when none runs.
    bool stop();

    // {"running", "started" (UTC), "seconds", "viewers", "max_viewers",
    //  "limit_s", "grace_s", "lines", "log" and "summary" (whether the
    //  last watch's files are there), "ended" (the last "ended" line)}.
    nlohmann::json status();

    // One more viewer (false: maxViewers are there), and one less. A
    // viewer reads the watch `number` names: the one running or ended last.
    bool join(uint64_t& number);
    void leave();

    // The lines of watch `number` after `after`, waiting up to `wait` for
    // one when there are none yet; about `mostBytes` at most. Ended once a
    // newer watch has begun.
    WatchBatch wait(uint64_t number, uint64_t after, std::chrono::milliseconds wait,
                    size_t mostBytes);

    // The server stops: the watch stops, and every viewer's stream ends once
    // it has sent the "ended" line (waited for up to 2 s).
    void close();

    std::string logPath() const { return options_.dir + "/watch.log"; }
    std::string summaryPath() const { return options_.dir + "/summary.json"; }

  private:
    using Clock = std::chrono::steady_clock;
    struct LineReader;
    WatchStart reserve(int seconds, std::string& error);
    pid_t spawn(int seconds, int& outFd, std::string& error);
    void supervise(pid_t pid, int outFd, Clock::time_point deadline);
    void take(const std::string& line);
    const char* stopReason(Clock::time_point deadline, bool logFull);
    bool logFull() const;
    void finish(pid_t pid, const char* reason, bool late);

    const WatchOptions options_;
    std::mutex threadMutex_;  // thread_, taken before mutex_
    std::mutex mutex_;        // everything below
    std::condition_variable changed_;
    WatchLog log_{WATCH_KEPT_LINES, WATCH_KEPT_BYTES};
    bool running_ = false;
    bool closing_ = false;
    bool stopAsked_ = false;
    uint64_t number_ = 0;  // watches started
    unsigned viewers_ = 0;
    unsigned droppedLines_ = 0;  // lines of this watch that were not JSON objects
    Clock::time_point alone_;    // since when no viewer has been there
    Clock::time_point startedAt_;
    std::string startedUtc_;
    int seconds_ = 0;
    nlohmann::json ended_;  // the last watch's "ended" line; null before one
    std::thread thread_;
};

// A viewer for as long as it lives: joined() says whether it got in.
class Viewer {
  public:
    explicit Viewer(Watch& watch) : watch_(watch), joined_(watch.join(number_)) {}
    ~Viewer() {
        if (joined_) watch_.leave();
    }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;
    bool joined() const { return joined_; }
    uint64_t number() const { return number_; }

  private:
    Watch& watch_;
    uint64_t number_ = 0;
    bool joined_;
};

// Plain words for kelto_watch's exit status.
std::string watchStatusWords(int status);

}  // namespace kelto::web

#endif

#include "watch/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/system.h"
#include "base/utc_time.h"
#include "contract.h"
#include "tools/process.h"
#include "tools/tool_facts.h"

namespace kelto::web {

namespace {

constexpr int POLL_MS = 100;  // how often the watch's thread looks at its reasons to stop
// How often it looks at the log's size.
constexpr std::chrono::milliseconds LOG_CHECK{1000};
// How long kelto_watch has after SIGTERM to print its summary and exit.
constexpr std::chrono::milliseconds STOP_WAIT{5000};
// The server's own stop comes this long after kelto_watch should have ended itself.
constexpr std::chrono::milliseconds END_MARGIN{2000};
constexpr size_t READ_BYTES = 64 * 1024;
// How long close() waits for the viewers to have sent the watch's end.
constexpr std::chrono::milliseconds VIEWERS_GONE_WAIT{2000};

bool fileThere(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `text` as the file `path`, through a temporary file and a rename.
void replaceFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = writeAll(fd, text + "\n");
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

}  // namespace

// kelto_watch's output split into lines; a line beyond WATCH_LINE_BYTES is
// dropped up to its end.
struct Watch::LineReader {
    std::string pending;
    bool skipping = false;

    // Reads what is there into lines for `take`; false at the end of the output.
    template <typename Take>
    bool read(int fd, Take take) {
        char buf[READ_BYTES];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!skipping) take(pending);
                pending.clear();
                skipping = false;
            } else if (!skipping && pending.size() < WATCH_LINE_BYTES) {
                pending.push_back(buf[i]);
            } else {
                pending.clear();
                skipping = true;
            }
        }
        return true;
    }
};

Watch::Watch(WatchOptions options) : options_(std::move(options)) {}

Watch::~Watch() {
    close();
}

WatchStart Watch::reserve(int seconds, std::string& error) {
    if (seconds < 0 || seconds > options_.limitSeconds) {
        error = "a watch lasts 1 to " + std::to_string(options_.limitSeconds) +
                " seconds on this server (kelto_web --watch-s)";
        return WatchStart::TooLong;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) {
        error = "the server is stopping";
        return WatchStart::Failed;
    }
    if (running_) return WatchStart::Running;
    running_ = true;
    stopAsked_ = false;
    droppedLines_ = 0;
    ++number_;
    log_.clear();
    ended_ = nullptr;
    alone_ = startedAt_ = Clock::now();
    startedUtc_ = utcNow();
    seconds_ = seconds == 0 ? options_.limitSeconds : seconds;
    return WatchStart::Started;
}

// kelto_watch SECONDS --log FILE, its output into a pipe (`outFd`), its
// standard error into DIR/stderr; -1 with `error` when it cannot start.
pid_t Watch::spawn(int seconds, int& outFd, std::string& error) {
    unlink(logPath().c_str());
    unlink(summaryPath().c_str());
    const std::string errPath = options_.dir + "/stderr";
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fds[2];
    if (errFd < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        error = "cannot start kelto_watch: " + std::string(std::strerror(errno));
        if (errFd >= 0) ::close(errFd);
        return -1;
    }
    StartOptions how;
    how.outFd = fds[1];
    how.errFd = errFd;
    const pid_t pid =
        startProgram(options_.program,
                     {options_.program, std::to_string(seconds), "--log", logPath()}, how, error);
    ::close(fds[1]);
    ::close(errFd);
    if (pid < 0) ::close(fds[0]);
    outFd = fds[0];
    return pid;
}

WatchStart Watch::start(int seconds, std::string& error) {
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    const WatchStart reserved = reserve(seconds, error);
    if (reserved != WatchStart::Started) return reserved;
    if (thread_.joinable()) thread_.join();  // the last watch's, which has ended
    int outFd = -1;
    const pid_t pid = spawn(seconds_, outFd, error);
    if (pid < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        ended_ = {{"event", "ended"}, {"t", 0}, {"reason", "not started"}, {"status_text", error}};
        log_.append(ended_.dump());
        changed_.notify_all();
        return WatchStart::Failed;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds_) + END_MARGIN;
    thread_ = std::thread(&Watch::supervise, this, pid, outFd, deadline);
    return WatchStart::Started;
}

bool Watch::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return false;
    stopAsked_ = true;
    return true;
}

// Whether the log has grown past its bound.
bool Watch::logFull() const {
    struct stat st;
    return stat(logPath().c_str(), &st) == 0 && st.st_size > options_.logLimitBytes;
}

// Why the watch is to stop now, or null.
const char* Watch::stopReason(Clock::time_point deadline, bool logFull) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (closing_) return "the server stopped";
    if (stopAsked_) return "stopped";
    if (now >= deadline) return "the server's limit";
    if (logFull) return "the log's limit";
    if (viewers_ == 0 && now - alone_ >= options_.grace) return "no viewer";
    return nullptr;
}

// Reads kelto_watch's lines until its output ends, stopping it with
// SIGTERM when stopReason() gives a reason, killing it STOP_WAIT later.
void Watch::supervise(pid_t pid, int outFd, Clock::time_point deadline) {
    LineReader reader;
    const char* reason = nullptr;
    Clock::time_point killAt = Clock::time_point::max();
    Clock::time_point logCheck = Clock::now() + LOG_CHECK;
    for (bool open = true; open && Clock::now() < killAt;) {
        pollfd p{outFd, POLLIN, 0};
        if (poll(&p, 1, POLL_MS) > 0)
            open = reader.read(outFd, [this](const std::string& line) { take(line); });
        const bool checkLog = !reason && Clock::now() >= logCheck;
        if (checkLog) logCheck = Clock::now() + LOG_CHECK;
        if (!reason && (reason = stopReason(deadline, checkLog && logFull()))) {
            ::kill(pid, SIGTERM);
            killAt = Clock::now() + STOP_WAIT;
        }
    }
    ::close(outFd);
    finish(pid, reason ? reason : "done", Clock::now() >= killAt);
}

// One line of kelto_watch: kept for the viewers when it is a JSON object,
// and the summary also as its file.
void Watch::take(const std::string& line) {
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    const bool object = doc.is_object();
    if (object && doc.value("event", "") == "summary") replaceFile(summaryPath(), line);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!object) {
        ++droppedLines_;
        return;
    }
    log_.append(line);
    changed_.notify_all();
}

// kelto_watch has closed its output, or is `late`: STOP_WAIT past SIGTERM
// (then killed with its group); reaped, and its end as the last line.
void Watch::finish(pid_t pid, const char* reason, bool late) {
    int waitStatus = 0;
    if (late || !waitForExit(pid, Clock::now() + STOP_WAIT, nullptr, waitStatus))
        waitStatus = killAndReap(pid);
    RunResult run;
    recordWaitStatus(waitStatus, run);
    run.err = fileText(options_.dir + "/stderr");
    nlohmann::json ended = {{"event", "ended"}, {"reason", reason}};
    ended["exit_status"] = run.exited ? nlohmann::json(run.exitStatus) : nlohmann::json();
    ended["signal"] = run.exited ? nlohmann::json() : nlohmann::json(run.signal);
    std::string words = run.exited
                            ? watchStatusWords(run.exitStatus)
                            : "kelto_watch was ended by signal " + std::to_string(run.signal);
    if (run.exited && run.exitStatus != 0 && run.exitStatus != WATCH_TROUBLE)
        if (const std::string said = lastLine(run.err); !said.empty()) words += ": " + said;
    ended["status_text"] = words;
    std::lock_guard<std::mutex> lock(mutex_);
    ended["t"] = std::chrono::duration<double>(Clock::now() - startedAt_).count();
    ended_ = ended;
    log_.append(ended.dump());
    running_ = false;
    changed_.notify_all();
}

nlohmann::json Watch::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {{"running", running_},
            {"started", number_ ? nlohmann::json(startedUtc_) : nlohmann::json()},
            {"seconds", number_ ? nlohmann::json(seconds_) : nlohmann::json()},
            {"viewers", viewers_},
            {"max_viewers", options_.maxViewers},
            {"limit_s", options_.limitSeconds},
            {"grace_s", std::chrono::duration<double>(options_.grace).count()},
            {"lines", log_.last()},
            {"dropped_lines", droppedLines_},
            {"log", fileThere(logPath())},
            {"summary", fileThere(summaryPath())},
            {"ended", ended_}};
}

bool Watch::join(uint64_t& number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (viewers_ >= options_.maxViewers) return false;
    ++viewers_;
    number = number_;
    return true;
}

void Watch::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--viewers_ == 0) alone_ = Clock::now();
    changed_.notify_all();
}

WatchBatch Watch::wait(uint64_t number, uint64_t after, std::chrono::milliseconds wait,
                       size_t mostBytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait,
                      [&] { return number != number_ || !running_ || log_.last() > after; });
    WatchBatch batch;
    if (number == number_) batch.lines = log_.after(after, mostBytes);
    const uint64_t upTo = batch.lines.empty() ? after : batch.lines.back().index;
    batch.ended = number != number_ || (!running_ && upTo >= log_.last());
    return batch;
}

void Watch::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    if (thread_.joinable()) thread_.join();
    // The viewers have the watch's last lines to send; one that does not
    // read them is not waited for long.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, VIEWERS_GONE_WAIT, [this] { return viewers_ == 0; });
}

std::string watchStatusWords(int status) {
    switch (status) {
        case 0:
            return "every device heard stayed heard and the bus counted no error";
        case WATCH_TROUBLE:
            return "a device dropped out, or the bus counted an error";
        case WATCH_USAGE:
            return "kelto_watch refused its command line";
        case WATCH_BAD_LOG:
            return "a line of the log could not be read";
        case WATCH_NO_STREAM:
            return "the CAN library would not open a stream";
        case NO_DEVICES:
            return "no device was heard";
        case NOT_STARTED_STATUS:
            return "kelto_watch could not be started";
        default:
            return "kelto_watch ended with status " + std::to_string(status);
    }
}

}  // namespace kelto::web

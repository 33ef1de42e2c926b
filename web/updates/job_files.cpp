/*
 * Reads and writes the job directory's files for both the server and the supervisor. JSON files
 * are written through a temp file, fsync and rename, and are read back only when whole and an
 * object. Every read is capped at a byte limit. outcomeDocument and runFromOutcome turn a
 * RunResult into the outcome file and back, with nulls for members that do not apply.
 * OutputFollower keeps one descriptor and a partial line across polls, so each poll passes on only
 * what was appended since the last one, and progressLine turns those lines into page counts.
 */
#include "updates/job_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/json_text.h"
#include "base/json_values.h"
#include "base/system.h"
#include "file_lock.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// A JSON file larger than 1 MiB is refused whole rather than parsed in part.
constexpr size_t MAX_JSON_FILE_BYTES = 1 << 20;
// Eight digits keep atoi's result within int; a longer run of digits is not taken for a page.
constexpr size_t MAX_PAGE_DIGITS = 8;

// Reads up to `limit` bytes of an open file; `more` set when it holds more.
std::string readUpTo(int fd, size_t limit, bool& more) {
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Room left before the limit; min keeps it at zero instead of wrapping once text is full.
        size_t room = limit - std::min(limit, text.size());
        text.append(buf, std::min(room, static_cast<size_t>(n)));
        // Only the bytes that fit are kept: with limit 10, 8 bytes held and 4 read, 2 are kept and
        // more is set. Text that ends exactly at the limit sets more only if a later read still
        // returns data.
        if (static_cast<size_t>(n) > room) {
            more = true;
            break;
        }
    }
    return text;
}

// A JSON null stands for a value that does not apply, such as the exit status of a run ended by a
// signal.
json optionalInt(bool present, int value) {
    return present ? json(value) : json();
}

// The text of the job file `name`: command.json names the programs and the
// image the supervisor runs, so its strings go in exactly or not at all; the
// other files are read by people and the server, and take U+FFFD for bytes
// that are not UTF-8 (jsonText).
std::optional<std::string> jobFileText(const char* name, const json& doc) {
    if (std::strcmp(name, JOB_COMMAND) == 0) return exactJsonText(doc);
    return jsonText(doc);
}

}  // namespace

std::string newJobId(std::string& error) {
    return randomHex(JOB_ID_DIGITS / 2, error);
}

bool isJobId(const std::string& text) {
    // Upper-case digits are rejected, so each ID has exactly one spelling.
    return text.size() == JOB_ID_DIGITS &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string inDir(const std::string& dir, const char* name) {
    return dir + "/" + name;
}

bool writeJsonFile(const std::string& dir, const char* name, const json& doc, std::string& error) {
    const std::optional<std::string> text = jobFileText(name, doc);
    if (!text) {
        error = "cannot write " + std::string(name) + ": a path in it is not UTF-8 text";
        return false;
    }
    std::string path = inDir(dir, name);
    std::string temp = path + ".tmp";
    // O_TRUNC clears a temp file left by an earlier failed write; O_NOFOLLOW refuses to open
    // through a symbolic link at that name.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The data is fsynced before the rename, so the name never points at a file whose contents
    // have not reached the disk; a failing close below also counts as a failed write.
    bool ok = fd >= 0 && writeAll(fd, *text + "\n") && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    // errno comes from whichever step failed; the temp file is removed so no .tmp is left behind.
    error = "cannot write " + std::string(name) + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
}

std::optional<json> readJsonFile(const std::string& dir, const char* name) {
    int fd = open(inDir(dir, name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    bool more = false;
    std::string text = readUpTo(fd, MAX_JSON_FILE_BYTES, more);
    close(fd);
    // The third argument turns parse errors into a discarded value instead of an exception.
    json doc = json::parse(text, nullptr, false);
    // A file cut off at the limit is refused rather than parsed in part; arrays and scalars are
    // refused too.
    if (more || doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

std::string readCapped(const std::string& path, size_t limit, bool& truncated) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    bool more = false;
    std::string text = readUpTo(fd, limit, more);
    close(fd);
    // truncated is only ever set, never cleared, so one flag can gather several reads, such as a
    // run's stdout and stderr.
    truncated = truncated || more;
    return text;
}

int openJobLock(const std::string& jobDir) {
    return open(inDir(jobDir, JOB_LOCK).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool jobLockHeld(const std::string& jobDir) {
    return fileLockHeld(inDir(jobDir, JOB_LOCK));  // a file never created: nothing ever ran
}

json outcomeDocument(const RunResult& run, const std::string& started, const std::string& ended) {
    // ms is rounded to whole milliseconds (1.2345 s gives 1235). start_error is text only for a
    // run that never started, which is how runFromOutcome tells whether the run started.
    return {{"started", started},
            {"ended", ended},
            {"ms", std::lround(run.seconds * 1000)},
            {"exited", run.exited},
            {"exit_status", optionalInt(run.exited, run.exitStatus)},
            {"signal", optionalInt(run.signal != 0, run.signal)},
            {"timed_out", run.timedOut},
            {"start_error", run.started ? json() : json(run.startError)}};
}

RunResult runFromOutcome(const json& outcome) {
    RunResult run;
    json startError = outcome.value("start_error", json());
    // A missing or null start_error means the run started.
    run.started = !startError.is_string();
    run.startError = run.started ? "" : startError.get<std::string>();
    run.exited = boolMember(outcome, "exited");
    run.exitStatus = intMember(outcome, "exit_status", -1);
    run.signal = intMember(outcome, "signal", 0);
    run.timedOut = boolMember(outcome, "timed_out");
    // Only millisecond precision survives the round trip: 1235 comes back as 1.235 s.
    run.seconds = intMember(outcome, "ms", 0) / 1000.0;
    return run;
}

void progressLine(const std::string& line, std::atomic<int>& pages, std::atomic<int>& page) {
    const std::string total = "Total pages: ";
    // "Total pages: 12" sets pages to 12 and "7" sets page to 7; "123456789" and "7 of 12" change
    // nothing.
    if (line.compare(0, total.size(), total) == 0) {
        pages = std::atoi(line.c_str() + total.size());
    } else if (!line.empty() && line.size() <= MAX_PAGE_DIGITS &&
               line.find_first_not_of("0123456789") == std::string::npos) {
        page = std::atoi(line.c_str());
    }
}

OutputFollower::~OutputFollower() {
    if (fd_ >= 0) close(fd_);
}

void OutputFollower::poll(const LineSink& sink, bool end) {
    // The file is opened lazily, since it may not exist yet, and kept open so the next poll reads
    // on from the same offset.
    if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return;
    char buf[4096];
    ssize_t n;
    // Reads up to the current end of the file, retrying on EINTR; whatever is appended later waits
    // for the next poll.
    while ((n = read(fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        partial_.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = partial_.find('\n', start)) != std::string::npos) {
            sink(partial_.substr(start, nl - start));
            start = nl + 1;
        }
        // Only the text after the last '\n' is kept, to be completed by a later read.
        partial_.erase(0, start);
        // A line longer than the limit that has no '\n' yet has its bytes so far dropped, which
        // bounds memory.
        if (partial_.size() > OUTPUT_LIMIT_BYTES) partial_.clear();
    }
    // At the end, the unfinished last line is handed on, then dropped so that a later end poll
    // cannot repeat it.
    if (end && !partial_.empty()) sink(partial_);
    if (end) partial_.clear();
}

}  // namespace kelto::web

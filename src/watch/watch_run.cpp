/*
 * Drives a Watcher from one of two sources and turns its outcome into an exit status. runReplay
 * feeds each frame that ReplaySource reads to the Watcher, in order; it stops at the first bad
 * line, and otherwise finishes at the source's last time stamp. runLive builds a LiveWatch that
 * opens the stream and then loops: drain the waiting frames, advance the Watcher to now, take a
 * bus line from the library's status counters every WATCH_BUS_LINE_MS, and sleep until the next
 * poll. The loop ends when the time limit is reached or *stop is set. Both print events through
 * lineSink and end with verdict.
 */
#include "watch_run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "clock.h"
#include "contract.h"
#include "live_stream.h"
#include "log_writer.h"
#include "replay_source.h"
#include "watcher.h"

namespace watch {
namespace {

// Takes the NO_DEVICES text from the tools' status table so both print the same words; it is empty
// if the table lacks that code.
const char* noDevicesText() {
    for (const kelto::StatusInfo& s : kelto::STATUSES)
        if (s.code == kelto::NO_DEVICES) return s.text;
    return "";
}

// The exit status after the summary; nobody heard prints the tools' error document.
int verdict(const Watcher& watcher, std::FILE* out) {
    // Checked before trouble(), so a watch that heard no presence frame exits NO_DEVICES even when
    // the bus counted errors.
    if (!watcher.heardAny()) {
        writeLine(out, Json{{"error", noDevicesText()}});
        return kelto::NO_DEVICES;
    }
    return watcher.trouble() ? kelto::WATCH_TROUBLE : 0;
}

// The sink captures only the FILE pointer, so out must stay open for as long as the Watcher emits.
EventSink lineSink(std::FILE* out) {
    return [out](const Json& json) { writeLine(out, json); };
}

}  // namespace

int runReplay(std::FILE* in, const std::string& name, std::FILE* out, std::FILE* err) {
    // A log holds every frame, so bus lines are built from frame bits and error frames rather than
    // from status calls.
    Watcher watcher(lineSink(out), BusFrom::FRAMES);
    ReplaySource source(in);
    WatchFrame frame;
    for (;;) {
        const ReplaySource::Next next = source.next(&frame);
        if (next == ReplaySource::END) break;
        if (next == ReplaySource::BAD) {
            std::fprintf(err, "kelto_watch: %s: line %llu: %s\n", name.c_str(),
                         static_cast<unsigned long long>(source.lineNumber()),
                         source.why().c_str());
            // A bad line ends the run with no summary and no verdict; events already written stay
            // on out.
            return kelto::WATCH_BAD_LOG;
        }
        watcher.frame(frame);
    }
    watcher.finish(source.lastUs());
    return verdict(watcher, out);
}

namespace {

// One live watch: the stream, the time, the analysis and the log.
class LiveWatch {
  public:
    // Members initialise in declaration order, and startLocalUs_ is declared before time_, so
    // time_ starts from the same instant the watch counts from.
    LiveWatch(const LiveOptions& options, std::FILE* out, std::FILE* err)
        : options_(options),
          err_(err),
          watcher_(lineSink(out), BusFrom::STATUS),
          startLocalUs_(kelto::nowUs()),
          time_(startLocalUs_),
          log_(options.log, options.logInterface),
          out_(out) {}

    int run(const volatile std::sig_atomic_t* stop);

  private:
    void drain();
    void busLine(int64_t localUs);
    bool flushLog();

    const LiveOptions& options_;
    std::FILE* err_;
    Watcher watcher_;
    int64_t startLocalUs_;
    StreamTime time_;
    LogWriter log_;
    LiveStream stream_;
    // haveStatus_ tells whether lastStatus_ holds a reading to count against. It is false before
    // the first reading and after a failed one, so the next success only sets a new baseline.
    bool haveStatus_ = false;
    CanStatus lastStatus_;
    bool logFailed_ = false;
    bool statusWarned_ = false;
    std::FILE* out_;
};

// Reads batches until one comes back short of READ_BATCH, which is taken to mean nothing more
// waits. Every frame of a batch is timed with the one local time read after that batch.
void LiveWatch::drain() {
    tCANStreamMessage batch[LiveStream::READ_BATCH];
    for (;;) {
        int32_t status = 0;
        const uint32_t n = stream_.read(batch, &status);
        const int64_t localUs = kelto::nowUs();
        for (uint32_t i = 0; i < n; ++i) {
            const tCANStreamMessage& m = batch[i];
            WatchFrame frame;
            frame.timeUs = time_.frameUs(m.timeStamp, localUs);
            // Stream messages carry no flags, so each is treated as a 29-bit data frame: the id is
            // masked to 29 bits and CAN_EFF_FLAG is added.
            frame.canId = (m.messageID & CAN_EFF_MASK) | CAN_EFF_FLAG;
            // The length is capped at CAN_MAX_DLEN, so memcpy never reads past a classic frame's 8
            // bytes.
            frame.len = m.dataSize <= CAN_MAX_DLEN ? m.dataSize : CAN_MAX_DLEN;
            std::memcpy(frame.data, m.data, frame.len);
            watcher_.frame(frame);
            // Log lines get wall-clock time: the start time plus the frame's watch time.
            if (options_.log != nullptr)
                log_.write(startLocalUs_ + frame.timeUs, m.messageID & CAN_EFF_MASK, m.data,
                           frame.len);
        }
        if (n < LiveStream::READ_BATCH) return;
    }
}

// A line reports the counts between the previous successful reading and this one; the first
// reading only sets the starting point.
void LiveWatch::busLine(int64_t localUs) {
    CanStatus now;
    const int32_t status = readCanStatus(&now);
    if (status != 0) {
        if (!statusWarned_)
            std::fprintf(err_, "kelto_watch: getCANStatus failed (status %d): no bus line\n",
                         status);
        statusWarned_ = true;
        haveStatus_ = false;
        return;
    }
    if (haveStatus_)
        watcher_.busStatus(time_.nowUs(localUs), now.busShare, countsBetween(lastStatus_, now));
    lastStatus_ = now;
    haveStatus_ = true;
}

// Returns false only on the call that finds the log failing. After that the log is not flushed
// again, and logFailed_ turns a clean exit into WATCH_TROUBLE.
bool LiveWatch::flushLog() {
    if (options_.log == nullptr || logFailed_ || log_.flush()) return true;
    std::fprintf(err_, "kelto_watch: --log: %s\n", std::strerror(errno));
    return !(logFailed_ = true);
}

int LiveWatch::run(const volatile std::sig_atomic_t* stop) {
    const int32_t status = stream_.open();
    if (status != 0) {
        std::fprintf(err_, "kelto_watch: the CAN library would not open a stream (status %d)\n",
                     status);
        return kelto::WATCH_NO_STREAM;
    }
    busLine(startLocalUs_);  // the counters' starting point
    const int64_t lineUs = int64_t{kelto::WATCH_BUS_LINE_MS} * 1000;
    // A seconds value of 0 means no limit; 2.5 s ends 2 500 000 µs after the start.
    const int64_t endLocalUs =
        options_.seconds > 0 ? startLocalUs_ + std::llround(options_.seconds * 1e6) : INT64_MAX;
    int64_t nextLineUs = startLocalUs_ + lineUs;
    for (;;) {
        drain();
        // Clamping to the end keeps the last advance and bus line within the requested length.
        const int64_t localUs = std::min(kelto::nowUs(), endLocalUs);
        watcher_.advance(time_.nowUs(localUs));
        // After a stall, nextLineUs skips every missed interval, so one line covers them all. With
        // 1 s lines and a stall from 1.0 s to 3.4 s, one line is taken at 3.4 s and the next is
        // due at 4.0 s.
        if (localUs >= nextLineUs) {
            busLine(localUs);
            flushLog();
            while (nextLineUs <= localUs) nextLineUs += lineUs;
        }
        if (localUs >= endLocalUs || *stop != 0) break;
        // Sleeps POLL_MS, or the time left rounded up to whole ms, so the loop does not wake just
        // short of the end: 2 300 µs left gives 3 ms.
        kelto::sleepMs(
            static_cast<int>(std::min<int64_t>(POLL_MS, (endLocalUs - localUs + 999) / 1000)));
    }
    const int64_t endUs = time_.nowUs(std::min(kelto::nowUs(), endLocalUs));
    // The live summary also carries the stream's count of dropped frames.
    watcher_.finish(endUs, stream_.dropped());
    flushLog();
    const int verdictStatus = verdict(watcher_, out_);
    // A failed --log changes only a clean outcome; NO_DEVICES or WATCH_TROUBLE stand as they are.
    return verdictStatus == 0 && logFailed_ ? kelto::WATCH_TROUBLE : verdictStatus;
}

}  // namespace

int runLive(const LiveOptions& options, std::FILE* out, std::FILE* err,
            const volatile std::sig_atomic_t* stop) {
    LiveWatch watch(options, out, err);
    return watch.run(stop);
}

}  // namespace watch

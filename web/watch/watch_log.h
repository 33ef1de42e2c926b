// The lines one watch has printed, kept in memory for its viewers: the
// newest up to a bound of lines and of bytes, each with its index (1, 2, ...
// for the whole watch), and, of every device, the lines a viewer needs to
// draw its row even once they have left the bound: its "seen" line, its
// latest "status" line and its latest "lost" or "back" line. A viewer that
// asks for lines older than the oldest kept gets those device lines first
// (in their order), then the kept lines: it can draw every device, with
// some of the history between missing.
//
//   WatchLog log(20000, 4 << 20);
//   log.append(R"({"event":"seen","t":0.05,"kind":"lumabar","id":5,"period_ms":50})") -> 1
//   log.append(R"({"event":"bus","t":1.0,"utilization":18.3})")                       -> 2
//   log.after(0, 1 << 20)  -> lines 1 and 2        log.after(1, 1 << 20) -> line 2
#ifndef KELTO_WEB_WATCH_WATCH_LOG_H
#define KELTO_WEB_WATCH_WATCH_LOG_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kelto::web {

struct WatchLine {
    uint64_t index = 0;  // from 1, in the order the watch printed them
    std::string text;    // one JSON object, without its newline
};

class WatchLog {
  public:
    // Keeps at most `maxLines` lines of at most `maxBytes` text in all (the
    // device lines besides).
    WatchLog(size_t maxLines, size_t maxBytes);

    // Forgets everything: a new watch begins at index 1.
    void clear();

    // Keeps `line` (one JSON object) as the next line: its index.
    uint64_t append(const std::string& line);

    // The index of the last line appended; 0 before any.
    uint64_t last() const { return next_ - 1; }

    // The lines after index `after`, in order, up to about `mostBytes` of
    // text (always at least one when there is one): the device lines that
    // are older than the oldest kept line first, when `after` is older too.
    std::vector<WatchLine> after(uint64_t after, size_t mostBytes) const;

  private:
    // The lines of one device ("lumabar:5") that outlive the bound.
    struct DeviceLines {
        WatchLine seen, status, presence;  // index 0: none yet
    };
    std::vector<WatchLine> olderDeviceLines(uint64_t after) const;
    void remember(const WatchLine& line);
    void trim();

    size_t maxLines_, maxBytes_;
    std::deque<WatchLine> lines_;
    size_t bytes_ = 0;
    uint64_t next_ = 1;
    std::map<std::string, DeviceLines> devices_;
};

}  // namespace kelto::web

#endif

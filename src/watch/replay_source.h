// Frames from a candump log, streamed a line at a time (memory stays flat
// whatever the log's length). Times are made relative to the log's first
// frame; a frame stamped before the one read before it is taken at that
// one's time, so that the analysis sees time go forward only.
//
//   ReplaySource src(file);
//   while (src.next(&f) == ReplaySource::FRAME) watcher.frame(f);
//   BAD -> src.lineNumber(), src.why(): "line 7: bad data: expected pairs of hex digits"
#ifndef KELTO_WATCH_REPLAY_SOURCE_H
#define KELTO_WATCH_REPLAY_SOURCE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "watch_frame.h"

namespace watch {

class ReplaySource {
  public:
    enum Next { FRAME, END, BAD };

    explicit ReplaySource(std::FILE* in) : in_(in) {}
    ~ReplaySource();
    ReplaySource(const ReplaySource&) = delete;
    ReplaySource& operator=(const ReplaySource&) = delete;

    // The next frame; END at the end of the file; BAD for a malformed line
    // (or a read error) and then END.
    Next next(WatchFrame* frame);

    // The number (from 1) of the last line read, and what was wrong with it.
    uint64_t lineNumber() const { return line_; }
    const std::string& why() const { return why_; }

    // The last frame's time (microseconds since the first), 0 before one.
    int64_t lastUs() const { return lastUs_; }
    // Lines read that carry nothing kelto_watch reads (blank, CAN XL).
    uint64_t skipped() const { return skipped_; }

  private:
    std::FILE* in_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    uint64_t line_ = 0;
    uint64_t skipped_ = 0;
    bool started_ = false;
    bool failed_ = false;
    int64_t firstUs_ = 0;
    int64_t lastUs_ = 0;
    std::string why_;
};

}  // namespace watch

#endif

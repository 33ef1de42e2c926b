/*
 * Reads a candump log a line at a time into one reused getline buffer, which the destructor frees.
 * Lines with nothing to read are skipped, and the first bad line or read error stops the source
 * for good.
 */
#include "replay_source.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "candump_log.h"

namespace watch {

ReplaySource::~ReplaySource() {
    std::free(buffer_);
}

ReplaySource::Next ReplaySource::next(WatchFrame* frame) {
    if (failed_) return END;
    for (;;) {
        // Cleared first, so a failure that leaves errno unset is reported as EIO.
        errno = 0;
        const ssize_t n = ::getline(&buffer_, &capacity_, in_);
        if (n < 0) {
            // getline returns -1 both at the end of the file and on an error, and ferror tells the
            // two apart.
            if (std::ferror(in_) == 0) return END;
            why_ = std::string("read error: ") + std::strerror(errno != 0 ? errno : EIO);
            failed_ = true;
            return BAD;
        }
        ++line_;
        size_t length = static_cast<size_t>(n);
        // getline keeps the newline; parseLogLine takes the line without it.
        if (length > 0 && buffer_[length - 1] == '\n') --length;
        int64_t timeUs = 0;
        const LineKind kind = parseLogLine(buffer_, length, &timeUs, frame, &why_);
        if (kind == LineKind::BAD) {
            failed_ = true;
            return BAD;
        }
        if (kind == LineKind::SKIPPED) {
            ++skipped_;
            continue;
        }
        if (!started_) {
            started_ = true;
            firstUs_ = timeUs;
        }
        lastUs_ = std::max(lastUs_, timeUs - firstUs_);
        frame->timeUs = lastUs_;
        return FRAME;
    }
}

}  // namespace watch

// The trace of the bus: line format, ordered appends, tail repair, rotation,
// streaming and clearing.
#include "trace_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "bus_files.h"
#include "bus_lock.h"

namespace kelto::sim {

namespace {

// Reports the first lost trace line of this process (error `err`) on
// standard error; later ones silently.
void warnTrace(Bus& bus, int err) {
    if (bus.traceWarned) return;
    bus.traceWarned = true;
    std::fprintf(stderr, "kelto: cannot write the bus trace %s: %s; trace lines are lost\n",
                 tracePath(bus.dir).c_str(), std::strerror(err));
    std::fflush(stderr);
}

// Opens trace.log (creating it, appending) once per process; errno on failure.
bool openTrace(Bus& bus) {
    if (bus.traceFd >= 0) return true;
    bus.traceFd = openInDir(bus, kTraceName, O_RDWR | O_APPEND | O_CREAT);
    bus.traceEnd = -1;
    return bus.traceFd >= 0;
}

// Bus time of a trace line "(SECONDS.MICROS) ...", or -1.
int64_t lineTimeUs(const char* p, const char* end) {
    if (p == end || *p != '(') return -1;
    int64_t secs = 0, micros = 0;
    int digits = 0;
    for (++p; p < end && *p >= '0' && *p <= '9' && digits < 12; ++p, ++digits)
        secs = secs * 10 + (*p - '0');
    if (digits == 0 || p == end || *p != '.') return -1;
    digits = 0;
    for (++p; p < end && *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits)
        micros = micros * 10 + (*p - '0');
    return digits == 6 && p < end && *p == ')' ? secs * 1000000 + micros : -1;
}

// The trace file of `size` bytes, read from its end: cuts off an unfinished
// last line (left by a write that failed part way, or by another hand) and
// returns the size that is left and the bus time of the last line (-1 when
// it has none). Reads only the tail.
bool traceTail(Bus& bus, off_t size, off_t* left, int64_t* lastUs) {
    constexpr off_t kWindow = 256;
    char buf[kWindow];
    *lastUs = -1;
    for (off_t from = size; from > 0;) {
        const off_t n = std::min(from, kWindow);
        from -= n;
        if (!readAll(bus.traceFd, buf, static_cast<size_t>(n), from)) return false;
        if (from + n == size && buf[n - 1] == '\n') {
            // A whole last line: it starts after the newline before it.
            const char* stop = buf + n - 1;
            const char* start = stop;
            while (start > buf && start[-1] != '\n') --start;
            if (start > buf || from == 0) *lastUs = lineTimeUs(start, stop);
            break;
        }
        const char* nl = static_cast<const char*>(memrchr(buf, '\n', static_cast<size_t>(n)));
        if (nl == nullptr && from > 0) continue;
        const off_t whole = nl == nullptr ? 0 : from + (nl - buf) + 1;
        if (ftruncate(bus.traceFd, whole) != 0) return false;
        return traceTail(bus, whole, left, lastUs);
    }
    *left = size;
    return true;
}

// Copies trace.log to trace.log.1 (replacing it) and empties trace.log. The
// file keeps its inode, so every process's descriptor of it stays good; it
// happens once per kTraceMaxBytes of trace.
bool rotateTrace(Bus& bus, off_t size) {
    int old = openInDir(bus, kOldTraceName, O_WRONLY | O_CREAT | O_TRUNC);
    if (old < 0) return false;
    loff_t from = 0;
    ssize_t n = 1;
    while (from < size && n > 0)
        n = copy_file_range(bus.traceFd, &from, old, nullptr, static_cast<size_t>(size - from), 0);
    const int err = errno;
    close(old);
    errno = n > 0 ? 0 : (n == 0 ? ENOSPC : err);
    return from == size && ftruncate(bus.traceFd, 0) == 0;
}

// Copies one file of the bus directory to `out`; a missing one is empty.
bool streamFile(const Bus& bus, const char* name, std::ostream& out, std::string* error) {
    int fd = openInDir(bus, name, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = openError(bus.dir + "/" + name);
        return false;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.write(buf, n);
    }
    int readErr = errno;
    close(fd);
    if (n == 0) return true;
    errno = readErr;
    *error = errnoText("cannot read " + bus.dir + "/" + name);
    return false;
}

}  // namespace

size_t formatTraceLine(const FrameRec& f, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    char* p = out;
    auto decimal = [&p](uint64_t v, int minDigits) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 || n < minDigits);
        while (n > 0) *p++ = digits[--n];
    };
    const auto t = static_cast<uint64_t>(f.timeUs < 0 ? 0 : f.timeUs);
    *p++ = '(';
    decimal(t / 1000000, 1);
    *p++ = '.';
    decimal(t % 1000000, 6);
    std::memcpy(p, ") sim ", 6);
    p += 6;
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[f.id >> shift & 0xF];
    *p++ = '#';
    for (int i = 0; i < f.len && i < 8; ++i) {
        *p++ = kHex[f.data[i] >> 4];
        *p++ = kHex[f.data[i] & 0xF];
    }
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

std::string traceLine(const FrameRec& f) {
    char line[kTraceLineMax];
    return std::string(line, formatTraceLine(f, line));
}

// Appends the frame's line. The caller holds the trace's lock, which orders
// every trace write. The line is stamped no earlier than the trace's last
// line. A process that wrote the last line knows its time and the file's
// end, and reads nothing.
void appendTrace(Bus& bus, const FrameRec& f) {
    struct stat st {};
    if (!openTrace(bus) || fstat(bus.traceFd, &st) != 0) {
        warnTrace(bus, errno);
        return;
    }
    off_t size = st.st_size;
    int64_t lastUs = bus.traceLastUs;
    if (size != bus.traceEnd && !traceTail(bus, st.st_size, &size, &lastUs)) {
        warnTrace(bus, errno);
        return;
    }
    FrameRec stamped = f;
    stamped.timeUs = std::max(f.timeUs, lastUs);
    char line[kTraceLineMax];
    const size_t lineBytes = formatTraceLine(stamped, line);
    if (size + static_cast<off_t>(lineBytes) > kTraceMaxBytes) {
        if (!rotateTrace(bus, size)) {
            warnTrace(bus, errno);
            return;
        }
        size = 0;
    }
    bus.traceEnd = -1;
    ssize_t n = write(bus.traceFd, line, lineBytes);
    if (n != static_cast<ssize_t>(lineBytes)) {
        int err = n < 0 ? errno : ENOSPC;
        if (n > 0 && ftruncate(bus.traceFd, size) != 0) {
            // the next writer's traceTail cuts the fragment off
        }
        warnTrace(bus, err);
        return;
    }
    bus.traceEnd = size + static_cast<off_t>(lineBytes);
    bus.traceLastUs = stamped.timeUs;
}

void appendTraceLocked(Bus& bus, const FrameRec& f) {
    FileLock lock(bus, bus.stateFd, LOCK_EX, kTraceLock);
    if (!lock.ok()) {
        warnTrace(bus, errno);
        return;
    }
    appendTrace(bus, f);
}

bool streamTrace(Bus& bus, std::ostream& out, std::string* error) {
    return streamFile(bus, kOldTraceName, out, error) && streamFile(bus, kTraceName, out, error);
}

bool clearTrace(Bus& bus, std::string* error) {
    FileLock lock(bus, bus.stateFd, LOCK_EX, kTraceLock);
    if (!lock.ok()) {
        *error = lockError(statePath(bus.dir));
        return false;
    }
    bus.traceEnd = -1;
    int fd = openInDir(bus, kTraceName, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        *error = openError(tracePath(bus.dir));
        return false;
    }
    close(fd);
    if (unlinkat(bus.dirFd, kOldTraceName, 0) != 0 && errno != ENOENT) {
        *error = errnoText("cannot clear " + oldTracePath(bus.dir));
        return false;
    }
    return true;
}

}  // namespace kelto::sim

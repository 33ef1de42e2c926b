/*
 * Parses candump log lines of the form (SECONDS.MICROSECONDS) IFACE ID#DATA into a time in
 * microseconds and a WatchFrame, and writes classic frames back out in that form. parseLogLine
 * walks one Cursor through readTime, the interface name, readId and readFrame in that order; each
 * reader moves the cursor past what it took and leaves the next character to its caller. Each line
 * ends as FRAME, SKIPPED or BAD, and a BAD line gets its reason in *why.
 */
#include "candump_log.h"

#include <linux/can.h>
#include <linux/can/error.h>

#include <cstring>

namespace watch {
namespace {

// Returns -1 for a character that is not a hex digit; every caller tests for a negative result
// before using the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The lengths a CAN FD frame can have.
bool isFdLength(int n) {
    // Any length up to 8 passes, then only the larger FD steps; e.g. 10 bytes is refused.
    return n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
}

// A half-open range from p to end. peek returns 0 at the end, so tests such as isDigit(c.peek())
// stop there without a separate bounds check.
struct Cursor {
    const char* p;
    const char* end;
    bool atEnd() const { return p == end; }
    char peek() const { return p == end ? 0 : *p; }
};

// "(SECONDS.MICROSECONDS)": six digits after the point, as candump writes.
bool readTime(Cursor& c, int64_t* timeUs, std::string* why) {
    if (c.peek() != '(')
        return *why = "no time stamp: a line starts with (SECONDS.MICROSECONDS)", false;
    ++c.p;
    int64_t seconds = 0;
    int digits = 0;
    for (; isDigit(c.peek()); ++c.p, ++digits) {
        // At most 12 digits of seconds, which keeps seconds * 1000000 well within int64_t.
        if (digits == 12) return *why = "time stamp out of range", false;
        seconds = seconds * 10 + (*c.p - '0');
    }
    if (digits == 0 || c.peek() != '.')
        return *why = "bad time stamp: expected (SECONDS.MICROSECONDS)", false;
    ++c.p;
    int64_t micros = 0;
    // The loop admits a seventh digit (digits <= 6), which makes digits 7 and fails the check
    // below; e.g. (1.1234567) is refused, as is (1.12345).
    for (digits = 0; isDigit(c.peek()) && digits <= 6; ++c.p, ++digits)
        micros = micros * 10 + (*c.p - '0');
    if (digits != 6 || c.peek() != ')')
        return *why = "bad time stamp: expected six digits of microseconds and ')'", false;
    ++c.p;
    *timeUs = seconds * 1000000 + micros;
    return true;
}

// Hex byte pairs, each optionally preceded by '.', up to `max` bytes; stops
// at the first character that starts no pair.
bool readBytes(Cursor& c, int max, WatchFrame* frame, std::string* why) {
    int n = 0;
    // Only a space, '_' or the line end closes the data; any other character must start a hex
    // pair. So 123#0, with an odd digit count, is BAD.
    while (!c.atEnd() && c.peek() != ' ' && c.peek() != '_') {
        if (c.peek() == '.') ++c.p;
        if (c.end - c.p < 2 || hexValue(c.p[0]) < 0 || hexValue(c.p[1]) < 0)
            return *why = "bad data: expected pairs of hex digits", false;
        // The count is tested only after the pair is checked, so a malformed extra pair is
        // reported as bad data, not as too many bytes.
        if (n == max) return *why = "too many data bytes", false;
        frame->data[n++] = static_cast<uint8_t>(hexValue(c.p[0]) << 4 | hexValue(c.p[1]));
        c.p += 2;
    }
    frame->len = static_cast<uint8_t>(n);
    return true;
}

// The identifier before '#': 3 hex digits (11 bits) or 8 (29 bits, or an
// error frame's classes with CAN_ERR_FLAG).
bool readId(Cursor& c, uint32_t* canId, std::string* why) {
    uint32_t value = 0;
    int digits = 0;
    // The loop stops at '#'. A ninth digit or any non-hex character fails at once, so value never
    // needs more than 32 bits.
    for (; !c.atEnd() && c.peek() != '#'; ++c.p, ++digits) {
        const int v = hexValue(c.peek());
        if (v < 0 || digits == 8)
            return *why = "bad identifier: expected 3 or 8 hex digits before '#'", false;
        value = value << 4 | static_cast<uint32_t>(v);
    }
    // Without a '#' the cursor reaches the end, so a successful return always leaves it on '#'.
    if (c.atEnd()) return *why = "no '#' between identifier and data", false;
    // Three digits give a standard ID up to 7FF. For example 800 has three digits but fails here
    // and falls through to the final error.
    if (digits == 3 && value <= CAN_SFF_MASK) return *canId = value, true;
    // Eight digits with CAN_ERR_FLAG set are kept with the flag as an error frame's ID when no bit
    // above the flag is set; e.g. 20000040 stays 0x20000040. This test must come before the
    // extended one, which would refuse such a value.
    if (digits == 8 && (value & CAN_ERR_FLAG) != 0 && value <= (CAN_ERR_FLAG | CAN_ERR_MASK))
        return *canId = value, true;
    // Other 8-digit IDs get CAN_EFF_FLAG added, and that flag is what later marks them as
    // extended; e.g. 08072403 becomes 0x88072403.
    if (digits == 8 && value <= CAN_EFF_MASK) return *canId = value | CAN_EFF_FLAG, true;
    *why = "bad identifier: expected 3 hex digits up to 7FF or 8 up to 1FFFFFFF";
    return false;
}

// After "ID#": a remote frame, FD data, or classic data.
LineKind readFrame(Cursor& c, WatchFrame* frame, std::string* why) {
    const char* space = static_cast<const char*>(std::memchr(c.p, ' ', c.end - c.p));
    // The search for ':' runs only up to the first space, so a ':' in trailing text does not skip
    // the line.
    if (std::memchr(c.p, ':', (space != nullptr ? space : c.end) - c.p) != nullptr)
        return LineKind::SKIPPED;  // CAN XL
    if (c.peek() == 'R' || c.peek() == 'r') {
        ++c.p;
        frame->canId |= CAN_RTR_FLAG;
        frame->len = 0;
        // An optional single digit gives the length code; 9 passes the digit test and is refused
        // just below, as is a remote request on an error-frame ID.
        if (isDigit(c.peek())) frame->len = static_cast<uint8_t>(*c.p++ - '0');
        if (frame->len > 8 || (frame->canId & CAN_ERR_FLAG) != 0)
            return *why = "bad remote frame", LineKind::BAD;
        return LineKind::FRAME;
    }
    if (c.peek() == '#') {
        ++c.p;
        // The flags digit is checked as hex but not kept.
        if (hexValue(c.peek()) < 0)
            return *why = "CAN FD frame without its flags digit", LineKind::BAD;
        ++c.p;
        frame->fd = true;
        if (!readBytes(c, MAX_FRAME_BYTES, frame, why)) return LineKind::BAD;
        if (!isFdLength(frame->len)) return *why = "not a CAN FD frame's length", LineKind::BAD;
        return LineKind::FRAME;
    }
    if (!readBytes(c, CAN_MAX_DLEN, frame, why)) return LineKind::BAD;
    // '_' and a length code of 9 to F are accepted only after exactly 8 data bytes and are then
    // dropped, so frame->len stays 8.
    if (c.peek() == '_') {  // a length code 9 to F of an 8-byte frame
        ++c.p;
        const int dlc = hexValue(c.peek());
        if (frame->len != CAN_MAX_DLEN || dlc < 9)
            return *why = "bad length code after '_'", LineKind::BAD;
        ++c.p;
    }
    return LineKind::FRAME;
}

}  // namespace

LineKind parseLogLine(const char* line, size_t length, int64_t* timeUs, WatchFrame* frame,
                      std::string* why) {
    // A trailing CR is dropped, so lines with CRLF endings parse the same way.
    if (length > 0 && line[length - 1] == '\r') --length;
    Cursor c{line, line + length};
    // An empty line is SKIPPED, not BAD.
    if (c.atEnd()) return LineKind::SKIPPED;
    if (!readTime(c, timeUs, why)) return LineKind::BAD;
    if (c.peek() != ' ') return *why = "expected a space after the time stamp", LineKind::BAD;
    ++c.p;
    const char* iface = c.p;
    while (!c.atEnd() && c.peek() != ' ') ++c.p;
    // The interface name is any run of characters other than a space, and a space and a frame must
    // follow it.
    if (c.p == iface || c.atEnd())
        return *why = "expected an interface name and a frame", LineKind::BAD;
    ++c.p;
    // readFrame only ORs flags into canId and sets fd only on its FD path, so these fields are
    // cleared first. Otherwise a frame reused across lines would keep a stale flag or length.
    frame->canId = 0;
    frame->len = 0;
    frame->fd = false;
    if (!readId(c, &frame->canId, why)) return LineKind::BAD;
    ++c.p;  // '#'
    const LineKind kind = readFrame(c, frame, why);
    if (kind != LineKind::FRAME) return kind;
    if (c.atEnd()) return LineKind::FRAME;
    // The only trailing text allowed is a space followed by R or T, as the last two characters of
    // the line.
    if (c.end - c.p == 2 && c.p[0] == ' ' && (c.p[1] == 'R' || c.p[1] == 'T'))
        return LineKind::FRAME;
    *why = "unexpected text after the frame";
    return LineKind::BAD;
}

// Writes one newline-ended line with no terminating NUL and returns its length. out needs room for
// the time stamp, up to IFACE_NAME_MAX name characters, 8 ID digits and up to CAN_MAX_DLEN byte
// pairs. The ID is written as all 32 bits, so 0x123 becomes 00000123.
size_t formatLogLine(char* out, int64_t timeUs, const char* iface, uint32_t id, const uint8_t* data,
                     uint8_t len) {
    static const char HEX[] = "0123456789ABCDEF";
    char* p = out;
    *p++ = '(';
    char digits[24];
    int n = 0;
    int64_t seconds = timeUs / 1000000;
    do digits[n++] = static_cast<char>('0' + seconds % 10), seconds /= 10;
    while (seconds > 0);
    // Seconds are padded with zeros to at least 10 digits; e.g. timeUs 5000042 is written as
    // (0000000005.000042).
    for (int pad = n; pad < 10; ++pad) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    *p++ = '.';
    int64_t micros = timeUs % 1000000;
    // The microseconds are filled in from the last digit back, so there are always six digits.
    for (int i = 5; i >= 0; --i, micros /= 10) p[i] = static_cast<char>('0' + micros % 10);
    p += 6;
    *p++ = ')';
    *p++ = ' ';
    for (size_t i = 0; iface[i] != 0 && i < IFACE_NAME_MAX; ++i) *p++ = iface[i];
    *p++ = ' ';
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = HEX[(id >> shift) & 0xF];
    *p++ = '#';
    // Bytes beyond CAN_MAX_DLEN are not written, even when len is larger.
    for (int i = 0; i < len && i < CAN_MAX_DLEN; ++i) {
        *p++ = HEX[data[i] >> 4];
        *p++ = HEX[data[i] & 0xF];
    }
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

}  // namespace watch

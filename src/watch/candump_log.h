// candump's log format, one frame a line, as `candump -l` writes it and
// canplayer reads it:
//
//   (1700000000.050000) can0 08072403#00        a 29-bit identifier (8 hex digits)
//   (1700000000.050120) can0 123#DEADBEEF       an 11-bit identifier (3 hex digits)
//   (1700000000.050200) can0 123#R              a remote frame (#R4: of length 4)
//   (1700000000.050300) can0 20000040#0000000000000000   an error frame (CAN_ERR_FLAG)
//   (1700000000.050400) can0 123##1112233       a CAN FD frame: flags nibble, then data
//
// Data bytes are hex pairs, upper or lower case, optionally separated by
// '.'; a line may end with candump's direction mark " R" or " T". A CAN XL
// line (`#` data with ':' fields) is read as a line that is not ours.
#ifndef KELTO_WATCH_CANDUMP_LOG_H
#define KELTO_WATCH_CANDUMP_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "watch_frame.h"

namespace watch {

enum class LineKind {
    FRAME,    // a frame: *frame and *timeUs are set (frame->timeUs is left alone)
    SKIPPED,  // a well-formed line that carries nothing kelto_watch reads (blank, CAN XL)
    BAD       // not a line of the format: *why says what is wrong
};

// Reads one line (without its line end; a trailing '\r' is allowed).
// *timeUs is the line's time stamp in microseconds since the Unix epoch.
LineKind parseLogLine(const char* line, size_t length, int64_t* timeUs, WatchFrame* frame,
                      std::string* why);

// The longest line formatLogLine writes, line end included, with an
// interface name of at most IFACE_NAME_MAX bytes.
constexpr size_t IFACE_NAME_MAX = 15;
constexpr size_t LOG_LINE_MAX = 1 + 20 + 1 + 6 + 2 + IFACE_NAME_MAX + 1 + 8 + 1 + 16 + 1;

// Writes the line of a frame with the 29-bit identifier `id` at `timeUs`
// (microseconds since the epoch) into `out` (LOG_LINE_MAX bytes); returns
// its length. Upper-case hex, 8 identifier digits, a line end:
//   formatLogLine(out, 1700000000050000, "can0", 0x08072403, {0x01}, 1)
//     -> "(1700000000.050000) can0 08072403#01\n"
size_t formatLogLine(char* out, int64_t timeUs, const char* iface, uint32_t id, const uint8_t* data,
                     uint8_t len);

}  // namespace watch

#endif

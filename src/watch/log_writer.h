// --log: every frame the watch sees, as a candump log (candump_log.h) that
// canplayer, log2asc and `kelto_watch --replay` read. Lines are buffered and
// written by flush(), which the live watch calls at every bus line (once a
// second) and at the end.
//
//   LogWriter log(file, "can0");
//   log.write(1700000000050000, 0x08072403, data, 1);  // (1700000000.050000) can0 08072403#01
//   log.flush();
#ifndef KELTO_WATCH_LOG_WRITER_H
#define KELTO_WATCH_LOG_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace watch {

// The interface name the lines carry: the interface KELTO_CAN_BUS names
// ("socketcan:IFACE"), else "can0" (the controller's bus, a simulated bus).
std::string logInterfaceName(const char* canBus);

class LogWriter {
  public:
    LogWriter(std::FILE* out, std::string iface) : out_(out), iface_(std::move(iface)) {}

    // One frame with the 29-bit identifier `id` at `timeUs` (microseconds
    // since the epoch).
    void write(int64_t timeUs, uint32_t id, const uint8_t* data, uint8_t len);

    // Writes the buffered lines out; false (errno set) when the file would not take them.
    bool flush();

  private:
    std::FILE* out_;
    std::string iface_;
    std::string pending_;
};

}  // namespace watch

#endif

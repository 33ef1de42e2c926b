/*
 * Picks the interface name the log lines carry, and buffers formatted candump lines in memory
 * until flush writes them in one call.
 */
#include "log_writer.h"

#include <cstring>

#include "bus_selection.h"
#include "candump_log.h"

namespace watch {

std::string logInterfaceName(const char* canBus) {
    const std::string prefix = std::string(kelto::bus::SOCKETCAN_BUS) + ":";
    if (canBus != nullptr && std::strncmp(canBus, prefix.c_str(), prefix.size()) == 0) {
        const std::string iface = canBus + prefix.size();
        // A longer name or one holding whitespace would not fit LOG_LINE_MAX or would split the
        // line's fields, so it falls back to can0.
        if (!iface.empty() && iface.size() <= IFACE_NAME_MAX &&
            iface.find_first_of(" \t\n") == std::string::npos)
            return iface;
    }
    return "can0";
}

void LogWriter::write(int64_t timeUs, uint32_t id, const uint8_t* data, uint8_t len) {
    char line[LOG_LINE_MAX];
    pending_.append(line, formatLogLine(line, timeUs, iface_.c_str(), id, data, len));
}

bool LogWriter::flush() {
    if (!pending_.empty()) {
        const size_t written = std::fwrite(pending_.data(), 1, pending_.size(), out_);
        const bool whole = written == pending_.size();
        // Cleared even after a short write, so a failed flush drops those lines instead of writing
        // them again on the next flush.
        pending_.clear();
        if (!whole) return false;
    }
    return std::fflush(out_) == 0;
}

}  // namespace watch

/*
 * Wraps two system calls so a caller gets all of the result or a failure: writeAll repeats write
 * until every byte is out, and randomHex repeats getrandom until the buffer is full, then spells
 * the bytes as hex.
 */
#include "base/system.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kelto::web {

bool writeAll(int fd, const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        // EINTR means a signal came before any byte was written, so the same write is tried again;
        // any other failure, or a write of 0 bytes, ends the loop with false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

std::string randomHex(size_t bytes, std::string& error) {
    std::vector<unsigned char> raw(bytes);
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("no random bytes from the kernel: ") + std::strerror(errno);
            return "";
        }
        got += static_cast<size_t>(n);
    }
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first (0x3f gives "3f"), so the text is twice `bytes`
    // long.
    for (unsigned char b : raw) text += {DIGITS[b >> 4], DIGITS[b & 15]};
    return text;
}

}  // namespace kelto::web

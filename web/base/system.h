// Small system-call helpers of kelto_web's files and secrets.
//
//   std::string err;
//   writeAll(fd, "{\"id\":1}\n")        -> true once every byte is written
//   randomHex(16, err)                  -> "3f9c0e1a7b2d4c5e8f60718293a4b5c6" (from getrandom)
#ifndef KELTO_WEB_BASE_SYSTEM_H
#define KELTO_WEB_BASE_SYSTEM_H

#include <cstddef>
#include <string>

namespace kelto::web {

// Writes all of `content` to `fd`, retrying short writes and EINTR; false
// (errno set) when a write fails.
bool writeAll(int fd, const std::string& content);

// Lower-case hex digits of `bytes` random bytes from the kernel (getrandom);
// "" with `error` when it has none to give.
std::string randomHex(size_t bytes, std::string& error);

}  // namespace kelto::web

#endif

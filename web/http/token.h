// The access token a server off loopback requires: kept in a file of the
// user's (mode 0600), made at the first start with 128 random bits, compared
// in constant time.
//
//   std::string token, err;
//   bool made = false;
//   loadOrCreateToken("/etc/kelto/web.token", &token, &made, &err)
//     -> true; token "9f86d081884c7d659a2feaa0c55ad015", made on the first start
//   tokenMatches(token, "9f86d081884c7d659a2feaa0c55ad015") -> true
#ifndef KELTO_WEB_HTTP_TOKEN_H
#define KELTO_WEB_HTTP_TOKEN_H

#include <cstddef>
#include <string>

namespace kelto::web {

// The token in the file at `path` (its first line, without white space), or,
// when there is no such file, a new one written there with mode 0600 and
// *made set. False with one line in *error: a file others may read or
// write, a token shorter than 16 characters, a file that cannot be read or
// made.
bool loadOrCreateToken(const std::string& path, std::string* token, bool* made, std::string* error);

// True when `given` is the token; the time taken does not depend on where
// they differ.
bool tokenMatches(const std::string& token, const std::string& given);

}  // namespace kelto::web

#endif

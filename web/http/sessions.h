// The page's login sessions, kept in memory: a session is a random ID that
// the browser holds in a cookie instead of the token, which ends at its
// expiry, at a logout, or when the token changes. The table is bounded: past
// MAX_SESSIONS the oldest session ends. Time is the clock seam's
// (kelto::nowUs), so that tests run on virtual time.
//
//   Sessions sessions(12 * 3600 * 1000000LL);
//   std::string err;
//   std::string id = sessions.open(&err);  // "5f0c...": 32 hex digits, 128 random bits
//   sessions.valid(id)   -> true for 12 h
//   sessions.close(id)   -> true; then valid(id) -> false
#ifndef KELTO_WEB_HTTP_SESSIONS_H
#define KELTO_WEB_HTTP_SESSIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelto::web {

// How long a session lasts unless the server is told otherwise (--session-s).
constexpr int DEFAULT_SESSION_SECONDS = 12 * 3600;
// The most sessions at once; a login past them ends the oldest.
constexpr size_t MAX_SESSIONS = 64;

class Sessions {
  public:
    // Each session lasts `lifetimeUs` from its opening; at most `most` at once.
    explicit Sessions(int64_t lifetimeUs, size_t most = MAX_SESSIONS);

    // A new session: its ID, 32 hex digits of 128 bits from the kernel's
    // random source (getrandom); "" with *error when it has none to give.
    std::string open(std::string* error);

    // True when `id` names a session that has not ended: opened less than
    // its lifetime ago, and not in the future (a wall clock set back before a
    // session's opening ends it rather than lengthening it). Compared with
    // every session's ID without an early end (compareTokens).
    bool valid(const std::string& id);

    // Ends the session `id`; true when it was open.
    bool close(const std::string& id);

    // Ends every session.
    void closeAll() { open_.clear(); }

    // The sessions open now.
    size_t count();

  private:
    struct Session {
        std::string id;
        int64_t openedUs;
    };

    // Forgets the sessions that have ended by `now`.
    void dropEnded(int64_t now);

    const int64_t lifetimeUs_;
    const size_t most_;
    std::vector<Session> open_;  // oldest first
};

}  // namespace kelto::web

#endif

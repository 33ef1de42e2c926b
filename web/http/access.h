// Who may use the API of a server that has a token: the page with a login
// session's cookie, or a program with Authorization: Bearer TOKEN. The page
// logs in once with the token (POST /api/login) and gets a session in the
// cookie SESSION_COOKIE, never the token itself: browsers send a host's
// cookies to every port of that host, so any other HTTP service there sees
// the cookie. A session lasts its lifetime (Max-Age), ends at a logout, and
// every session ends when the token file changes (token.h). Wrong tokens are
// slowed per client address (login_limiter.h). Thread-safe: every request's
// thread asks the one Access of the server.
//
//   TokenFile file;  file.open("/etc/kelto/web.token", &made, &err);
//   Access access(std::move(file), DEFAULT_SESSION_SECONDS);
//   access.login(token, "10.12.34.5")  -> {no refusal, session "5f0c..."}
//   access.admit(request with Cookie: kelto_session=5f0c...)        -> no refusal
//   access.admit(request with Authorization: Bearer wrong), 5 times -> 401, then 429
#ifndef KELTO_WEB_HTTP_ACCESS_H
#define KELTO_WEB_HTTP_ACCESS_H

#include <mutex>
#include <optional>
#include <string>

#include "http/gate.h"
#include "http/login_limiter.h"
#include "http/sessions.h"
#include "http/token.h"

namespace kelto::web {

// The page's session cookie, and the one servers before it kept the token
// in, which a login and a logout clear.
constexpr char SESSION_COOKIE[] = "kelto_session";
constexpr char OLD_TOKEN_COOKIE[] = "kelto_token";

class Access {
  public:
    // `token`: the server's token file, opened; one never opened asks for no
    // token and admits every request. Sessions last `sessionSeconds`.
    Access(TokenFile token, int sessionSeconds);

    // The server asks for a token.
    bool tokenAsked() const { return token_.given(); }
    int sessionSeconds() const { return sessionSeconds_; }

    // An API request's credential: a live session's cookie, or the token
    // as Authorization: Bearer (a wrong one counts against the request's
    // address). 401 without either, 429 (with its Retry-After) while the
    // address is refused.
    std::optional<Refusal> admit(const HttpRequest& rq);

    // The login: when `given` is the token, a new session's ID; else 401
    // (counted against `address`), or 429 while the address is refused.
    struct Login {
        std::optional<Refusal> refused;
        std::string session;
    };
    Login login(const std::string& given, const std::string& address);

    // Ends the session the request's cookie names; true when it was open.
    bool logout(const HttpRequest& rq);

    // The request's cookie names a live session.
    bool inSession(const HttpRequest& rq);

  private:
    // The token now; every session ends when it changed. Under mutex_.
    const std::string& token();
    // `given` checked against the token for `address`. Under mutex_.
    std::optional<Refusal> checkToken(const std::string& given, const std::string& address,
                                      const char* wrongText);

    std::mutex mutex_;
    TokenFile token_;
    const int sessionSeconds_;
    Sessions sessions_;
    LoginLimiter limiter_;
};

// The session's ID in the request's cookie SESSION_COOKIE, or "".
std::string requestSession(const HttpRequest& rq);

// Set-Cookie values: a session's cookie for `seconds`, and one that clears
// the cookie `name`.
std::string sessionCookie(const std::string& id, int seconds);
std::string clearedCookie(const std::string& name);

}  // namespace kelto::web

#endif

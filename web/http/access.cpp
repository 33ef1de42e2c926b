/*
 * Puts Access's rules into code. admit, login, logout and inSession each take mutex_, and all but
 * logout read the token through token(), which closes every session when the file changed, before
 * any session or token is checked. admit and login share checkToken, which asks the limiter first
 * and counts each wrong token against the client address. Session IDs come from the Sessions
 * store, and the cookie helpers put one into an HttpOnly, SameSite=Strict cookie.
 */
#include "http/access.h"

#include <cstdio>
#include <utility>

namespace kelto::web {

namespace {

constexpr int64_t US_PER_S = 1000000;
constexpr char NEEDS_TOKEN[] =
    "this server needs its token: send Authorization: Bearer TOKEN (the token is in the "
    "server's token file), or log in on the page";
constexpr char WRONG_LOGIN[] = "that is not this server's token";

Refusal tooManyWrong(int64_t seconds) {
    return Refusal{
        429,
        "too many wrong tokens from this address: try again in " + std::to_string(seconds) + " s",
        seconds};
}

}  // namespace

Access::Access(TokenFile token, int sessionSeconds)
    : token_(std::move(token)),
      sessionSeconds_(sessionSeconds),
      sessions_(sessionSeconds * US_PER_S) {}

const std::string& Access::token() {
    bool changed = false;
    std::string note;
    const std::string& now = token_.current(&changed, &note);
    if (changed) sessions_.closeAll();
    // A note from the token file is printed here, not returned, so callers see only the token.
    if (!note.empty()) std::fprintf(stderr, "kelto_web: %s\n", note.c_str());
    return now;
}

std::optional<Refusal> Access::checkToken(const std::string& given, const std::string& address,
                                          const char* wrongText) {
    // Refused before the token is looked at: a guess then tells nothing.
    if (int64_t wait = limiter_.waitSeconds(address)) return tooManyWrong(wait);
    // A right token records nothing here; only a mismatch is counted against the address.
    if (tokenMatches(token(), given)) return std::nullopt;
    limiter_.wrong(address);
    return Refusal{401, wrongText};
}

std::optional<Refusal> Access::admit(const HttpRequest& rq) {
    // Without a token file every request passes, before the lock is taken.
    if (!tokenAsked()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    token();  // a changed token file ends the sessions before one is looked at
    if (sessions_.valid(requestSession(rq))) return std::nullopt;
    const std::string bearer = requestToken(rq);
    // With neither a session nor a Bearer token the answer is 401 without counting a wrong guess.
    if (bearer.empty()) return Refusal{401, NEEDS_TOKEN};
    return checkToken(bearer, rq.clientAddress, NEEDS_TOKEN);
}

Access::Login Access::login(const std::string& given, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    Login result;
    result.refused = checkToken(given, address, WRONG_LOGIN);
    if (result.refused) return result;
    std::string error;
    result.session = sessions_.open(&error);
    // When open returns no ID, an accepted token still ends in a 500 that carries the error from
    // Sessions.
    if (result.session.empty()) result.refused = Refusal{500, error};
    return result;
}

bool Access::logout(const HttpRequest& rq) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.close(requestSession(rq));
}

bool Access::inSession(const HttpRequest& rq) {
    // false when no token is asked, although admit lets such a request in.
    if (!tokenAsked()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    token();
    return sessions_.valid(requestSession(rq));
}

std::string requestSession(const HttpRequest& rq) {
    return requestCookie(rq, SESSION_COOKIE);
}

std::string sessionCookie(const std::string& id, int seconds) {
    return std::string(SESSION_COOKIE) + "=" + id +
           "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(seconds);
}

std::string clearedCookie(const std::string& name) {
    return name + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
}

}  // namespace kelto::web

// The page's login session (http/access.h): it brings the server's token
// once and gets a session in a cookie, never the token itself.
//   POST /api/login {"token": TOKEN} -> 200 {"token_needed": true} with
//        Set-Cookie: kelto_session=ID; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200
//        (and the cookie kelto_token of earlier servers cleared)
//   POST /api/login {"token": "wrong"} -> 401; 429 with Retry-After after too many
//   POST /api/logout -> 200 {"session_ended": true}, the cookie cleared
//   GET /api/session -> 200 {"token_needed": true, "session": true}
//   a server without a token: {"token_needed": false} and "session" false
#ifndef KELTO_WEB_API_SESSION_H
#define KELTO_WEB_API_SESSION_H

#include <string>

#include "api/context.h"

namespace kelto::web {

inline constexpr char LOGIN_PATH[] = "/api/login";
inline constexpr char LOGOUT_PATH[] = "/api/logout";
inline constexpr char SESSION_PATH[] = "/api/session";

// The requests about the session itself, which the gate lets in without a
// credential: the login brings the token to be checked, the logout ends only
// the session its cookie names, and the question tells whether there is one.
bool isSessionPath(const std::string& path);

HttpResponse login(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse logout(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse sessionState(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

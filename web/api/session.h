// The page's login: it brings the server's token once and gets it back as
// a cookie for the rest of the browser session.
//   POST /api/login {"token": TOKEN} -> 200 {"token_needed": true} with
//        Set-Cookie: kelto_token=TOKEN; HttpOnly; SameSite=Strict; Path=/
//   POST /api/login {"token": "wrong"} -> 401
//   a server without a token: 200 {"token_needed": false}, whatever the body
#ifndef KELTO_WEB_API_SESSION_H
#define KELTO_WEB_API_SESSION_H

#include "api/context.h"

namespace kelto::web {

// The path of the login, which the gate lets in without a token (it brings
// the token to be checked).
inline constexpr char LOGIN_PATH[] = "/api/login";

HttpResponse login(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

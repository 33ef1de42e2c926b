/*
 * Serves the page's login, logout and session query on top of Access. A login that passes the
 * token check gets a session cookie and clears the earlier token cookie. A logout clears both
 * cookies. The query reports whether a token is needed and whether the request is in a session.
 */
#include "api/session.h"

#include "http/access.h"
#include "http/json_body.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// The token a login's body brings; "" when it brings none as a string.
std::string givenToken(const json& body) {
    // An absent or non-string "token", or a body that is not an object, gives "", which is passed
    // on to Access::login to judge.
    const json* given = body.is_object() && body.contains("token") ? &body["token"] : nullptr;
    return given && given->is_string() ? given->get<std::string>() : "";
}

}  // namespace

bool isSessionPath(const std::string& path) {
    return path == LOGIN_PATH || path == LOGOUT_PATH || path == SESSION_PATH;
}

HttpResponse login(ApiContext& api, const HttpRequest& rq, const PathMatch&) {
    // When the server asks for no token, the login succeeds without reading the body.
    if (!api.access.tokenAsked()) return jsonResponse(200, {{"token_needed", false}});
    std::string error;
    std::optional<json> body = parseJsonBody(rq.body, error);
    if (!body) return errorResponse(400, error);
    // The client address goes with the token so Access can limit wrong tokens per client.
    const Access::Login done = api.access.login(givenToken(*body), rq.clientAddress);
    // A refusal from Access, such as 401 or 429 with Retry-After, is answered as it stands.
    if (done.refused) return refusalResponse(*done.refused);
    HttpResponse res = jsonResponse(200, {{"token_needed", true}});
    // The cookie's lifetime comes from Access's session length.
    res.headers.push_back({"Set-Cookie", sessionCookie(done.session, api.access.sessionSeconds())});
    res.headers.push_back({"Set-Cookie", clearedCookie(OLD_TOKEN_COOKIE)});
    return res;
}

HttpResponse logout(ApiContext& api, const HttpRequest& rq, const PathMatch&) {
    // The answer is 200 whether or not a session ended, and both cookies are cleared either way.
    HttpResponse res = jsonResponse(200, {{"session_ended", api.access.logout(rq)}});
    res.headers.push_back({"Set-Cookie", clearedCookie(SESSION_COOKIE)});
    res.headers.push_back({"Set-Cookie", clearedCookie(OLD_TOKEN_COOKIE)});
    return res;
}

HttpResponse sessionState(ApiContext& api, const HttpRequest& rq, const PathMatch&) {
    return jsonResponse(
        200, {{"token_needed", api.access.tokenAsked()}, {"session", api.access.inSession(rq)}});
}

}  // namespace kelto::web

#include "api/session.h"

#include "http/gate.h"
#include "http/json_body.h"
#include "http/token.h"

namespace kelto::web {

using nlohmann::json;

HttpResponse login(ApiContext& api, const HttpRequest& rq, const PathMatch&) {
    if (api.token.empty()) return jsonResponse(200, {{"token_needed", false}});
    std::string error;
    std::optional<json> body = parseJsonBody(rq.body, error);
    if (!body) return errorResponse(400, error);
    const json* given = body->is_object() && body->contains("token") ? &(*body)["token"] : nullptr;
    if (!given || !given->is_string() || !tokenMatches(api.token, given->get<std::string>()))
        return errorResponse(401, "that is not this server's token");
    HttpResponse res = jsonResponse(200, {{"token_needed", true}});
    res.headers.push_back({"Set-Cookie", std::string(TOKEN_COOKIE) + "=" + api.token +
                                             "; HttpOnly; SameSite=Strict; Path=/"});
    return res;
}

}  // namespace kelto::web

/*
 * Helpers for request and response values: a header lookup over lowercase keys, JSON responses
 * built through jsonText, and a shared descriptor that is closed when its last copy goes.
 */
#include "http/message.h"

#include <unistd.h>

#include "base/json_text.h"
#include "base/text.h"

namespace kelto::web {

std::string HttpRequest::header(const std::string& name) const {
    auto it = headers.find(lowerCase(name));
    return it == headers.end() ? "" : it->second;
}

std::string toText(const nlohmann::json& doc) {
    return jsonText(doc);
}

HttpResponse jsonResponse(int status, const nlohmann::json& doc) {
    HttpResponse res;
    res.status = status;
    res.body = toText(doc);
    return res;
}

HttpResponse errorResponse(int status, const std::string& message) {
    return jsonResponse(status, {{"error", message}});
}

std::shared_ptr<int> ownedFd(int fd) {
    return std::shared_ptr<int>(new int(fd), [](int* owned) {
        // A negative descriptor is held but never closed.
        if (*owned >= 0) close(*owned);
        delete owned;
    });
}

}  // namespace kelto::web

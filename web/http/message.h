// A request as kelto_web's handlers see it and the response they give, with
// no HTTP library in sight: http_server.cpp fills the one and sends the other.
//
//   HttpRequest rq;  rq.method = "GET";  rq.path = "/api/lumabar/scan";
//   rq.headers["x-kelto-client"] = "page";
//   rq.header("X-Kelto-Client") -> "page";   rq.header("origin") -> ""
//   errorResponse(409, "lumabar 3 is busy") -> 409, {"error":"lumabar 3 is busy"}
#ifndef KELTO_WEB_HTTP_MESSAGE_H
#define KELTO_WEB_HTTP_MESSAGE_H

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kelto::web {

// The most bytes of a multipart upload's fields other than "file", in all.
constexpr size_t MULTIPART_FIELD_BYTES = 4096;

struct HttpRequest {
    std::string method;                          // "GET", "POST", ...
    std::string path;                            // "/api/lumabar/3/name", no query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // a body that is not multipart
    std::string localAddress;   // the connection's local address, numeric ("127.0.0.1")
    std::string clientAddress;  // the address the connection came from, numeric
    // A multipart upload's field "file": the browser's file name and the bytes.
    bool hasFile = false;
    std::string fileName;
    std::string fileContent;
    // The upload's other fields ("ids"), each its whole value; at most
    // MULTIPART_FIELD_BYTES in all.
    std::map<std::string, std::string> fields;

    // The header's value ("" when absent); `name` in any letter case.
    std::string header(const std::string& name) const;
};

// A body made while it is sent (server-sent events), on the connection's
// thread, which next() may block for a while (less than
// HttpResponse::streamIdleSeconds). Destroyed once the connection is done
// with it, whether the body ended or the client went away.
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    // Up to `room` bytes of the body into `buf`: how many (at least 1), or
    // 0 at the body's end.
    virtual size_t next(char* buf, size_t room) = 0;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond the common ones
    // Instead of `body`: a stream, whose connection is closed when nothing
    // of it could be sent for streamIdleSeconds (the server's idle timeout
    // is for requests) ...
    std::shared_ptr<BodyStream> stream;
    unsigned streamIdleSeconds = 0;
    // ... or an open file of `fileBytes`, sent from its start and closed by
    // the sender.
    std::shared_ptr<int> file;  // the descriptor, closed when the last copy goes
    uint64_t fileBytes = 0;
};

// An open file's descriptor for HttpResponse::file: closed with its last copy.
std::shared_ptr<int> ownedFd(int fd);

// Serialises for HTTP (base/json_text.h): text that is not UTF-8 becomes U+FFFD.
std::string toText(const nlohmann::json& doc);

// `doc` as the body (toText).
HttpResponse jsonResponse(int status, const nlohmann::json& doc);

// {"error": message}
HttpResponse errorResponse(int status, const std::string& message);

}  // namespace kelto::web

#endif

// What the HTTP server (http_server.h) serves, and the limits the requests
// of a site meet; apart from the HTTP library, so that a site can be built
// and tested without it.
//
//   class Page : public Site {
//       std::optional<HttpResponse> admit(const HttpRequest& rq) override;  // headers in
//       HttpResponse handle(const HttpRequest& rq) override;                // body in
//   };
#ifndef KELTO_WEB_HTTP_SITE_H
#define KELTO_WEB_HTTP_SITE_H

#include <cstddef>
#include <optional>
#include <string>

#include "http/message.h"

namespace kelto::web {

// Requests with a body larger than a JSON body's (an upload, the restore)
// taken at once, from their headers until their answer has gone: each
// holds its body, up to uploadBytes, meanwhile. One more is refused with 503
// before its body is read.
inline constexpr unsigned LARGE_BODIES_AT_ONCE = 8;

struct HttpLimits {
    unsigned connections = 256;      // connections at once, each with a thread of its own
    unsigned perClient = 48;         // connections at once from one client address
    unsigned idleSeconds = 10;       // a connection that sends nothing for this long is closed
    unsigned readSeconds = 30;       // a request not wholly in this long after it began is cut
    size_t headerBytes = 32 * 1024;  // request line and headers of one request
    unsigned headerCount = 64;       // header fields of one request
    size_t jsonBytes = 16 * 1024;    // a body that is not multipart
    size_t largeJsonBytes = 0;       // a body that is not multipart on largeJsonPath
    std::string largeJsonPath;
    size_t uploadBytes = 0;  // a multipart body; its field "file" at most fileBytes
    size_t fileBytes = 0;
    unsigned largeBodies = LARGE_BODIES_AT_ONCE;  // requests with a body above jsonBytes at once
};

// What the server serves. admit() sees a request once its headers are in,
// before its body is read: a response refuses it there and then. handle()
// gets the whole request. Both run on the connection's thread.
class Site {
  public:
    virtual ~Site() = default;
    virtual std::optional<HttpResponse> admit(const HttpRequest& rq) = 0;
    virtual HttpResponse handle(const HttpRequest& rq) = 0;
};

}  // namespace kelto::web

#endif

// The HTTP side of kelto_web over GNU libmicrohttpd, with the limits a
// hostile or slow client meets: a thread per connection (a slow client holds
// only its own), so many connections at once and so many from one client
// address, an idle timeout, a deadline for a request to arrive whole (a
// client that trickles its headers or body is cut off), a bound on the memory
// of a request's headers (431 beyond it), bounds on bodies (413), and on the
// requests with a large body taken at once (503 beyond them, before the body
// is read: HttpLimits::largeBodies). Every response carries the common
// security headers.
//
//   HttpServer server(site);                 // site: admit() and handle() (site.h)
//   std::string err;
//   server.start(listener.fd, HttpLimits{}, &err);
//   ...                                      // requests run on the server's threads
//   server.stopAccepting();                  // the socket no longer accepts
//   server.stop();                           // waits for the requests in progress
#ifndef KELTO_WEB_HTTP_HTTP_SERVER_H
#define KELTO_WEB_HTTP_HTTP_SERVER_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/message.h"
#include "http/site.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kelto::web {

class ReadDeadlines;

class HttpServer {
  public:
    explicit HttpServer(Site& site);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves on the listening socket `fd` (which it then owns); false with one
    // line in *error.
    bool start(int fd, const HttpLimits& limits, std::string* error);

    // No new connections; those open go on.
    void stopAccepting();

    // Closes every connection once its request in progress has its answer.
    void stop();

    // What the request state of a connection needs of the server.
    Site& site() { return site_; }
    const HttpLimits& limits() const { return limits_; }
    ReadDeadlines& deadlines() { return *deadlines_; }

    // One more request with a body above the JSON limit (HttpLimits::
    // largeBodies): false when that many are taken already; else it counts
    // until endLargeBody().
    bool takeLargeBody();
    void endLargeBody() { --largeBodies_; }

  private:
    Site& site_;
    HttpLimits limits_;
    std::unique_ptr<ReadDeadlines> deadlines_;
    MHD_Daemon* daemon_ = nullptr;
    int fd_ = -1;
    std::atomic<unsigned> largeBodies_{0};
};

// The headers every response carries: a content security policy that allows
// the page's own files only and no framing, no MIME sniffing, no referrer.
// `api`: the answer of an /api/ request, never stored by a cache.
void addCommonHeaders(HttpResponse& res, bool api);

}  // namespace kelto::web

#endif

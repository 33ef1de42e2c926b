// The deadline for a request to arrive whole: a connection whose request
// has not all come in `seconds` after it began (the connection opened, or its
// previous answer went out) has its socket shut down by a watchdog thread,
// which ends the connection wherever its thread waits. libmicrohttpd's own
// timeout counts idle time only, which a client sending a byte now and then
// never reaches. Connections are told apart by any pointer of the caller's
// (http_server.cpp: libmicrohttpd's connection).
//
//   ReadDeadlines deadlines(30);  deadlines.start();
//   deadlines.reading(connection, fd, true);   // a request begins arriving
//   deadlines.reading(connection, -1, false);  // it has all arrived: no deadline
//   ... a request still arriving 30 s (up to 31 s) after it began: shutdown(fd, SHUT_RDWR)
//   deadlines.closed(connection);
//   deadlines.stop();
#ifndef KELTO_WEB_HTTP_READ_DEADLINES_H
#define KELTO_WEB_HTTP_READ_DEADLINES_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kelto::web {

class ReadDeadlines {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ReadDeadlines(unsigned seconds) : limit_(std::chrono::seconds(seconds)) {}
    ~ReadDeadlines() { stop(); }
    ReadDeadlines(const ReadDeadlines&) = delete;
    ReadDeadlines& operator=(const ReadDeadlines&) = delete;

    // Starts the watchdog, which looks once a second.
    void start();
    // Stops the watchdog and waits for it.
    void stop();

    // A request of `connection` (its socket `fd`; -1: the one given before)
    // begins arriving now (`reading`), or has all arrived.
    void reading(const void* connection, int fd, bool reading);
    void closed(const void* connection);

  private:
    struct Entry {
        int fd = -1;
        bool reading = true;
        Clock::time_point since;
    };

    void watch();

    const Clock::duration limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const void*, Entry> open_;
    bool stopping_ = false;
    std::thread watchdog_;
};

}  // namespace kelto::web

#endif

// The server's listening socket: bound to the address --listen names, and
// whether that address is loopback, decided from the address bound (not from
// its spelling), so that "::ffff:127.0.0.1" is loopback and "0.0.0.0" is not.
//
//   std::string err;
//   Listener l = listenOn("127.0.0.1", 0, &err);  // l.fd >= 0, l.port: the port bound
//   l.loopback -> true;   l.address -> "127.0.0.1"
//   listenOn("0.0.0.0", 5809, &err).loopback -> false (every interface)
#ifndef KELTO_WEB_HTTP_LISTEN_H
#define KELTO_WEB_HTTP_LISTEN_H

#include <sys/socket.h>

#include <string>

namespace kelto::web {

struct Listener {
    int fd = -1;          // listening, close-on-exec; -1 after a failure
    int port = 0;         // the port bound (the one picked for port 0)
    std::string address;  // the address bound, numeric ("127.0.0.1", "::1")
    bool loopback = false;
    bool wildcard = false;  // 0.0.0.0 or ::: every interface of the machine
};

// Binds and listens on `host` (a numeric address or a name that resolves to
// one) and `port` (0: any free port). fd -1 with one line in *error.
Listener listenOn(const std::string& host, int port, std::string* error);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopback(const sockaddr* address);

// The numeric text of an address: "127.0.0.1", "::1".
std::string addressText(const sockaddr* address);

}  // namespace kelto::web

#endif

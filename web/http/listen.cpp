/*
 * Resolves the host with getaddrinfo and tries each address it returns until one binds and
 * listens. It then reads back the address actually bound with getsockname, and fills the
 * Listener's port, numeric text and loopback and wildcard flags from that. The helpers classify a
 * sockaddr by its family; other families are neither loopback nor wildcard.
 */
#include "http/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelto::web {

namespace {

constexpr int BACKLOG = 128;

bool isWildcard(const sockaddr* a) {
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (a->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
    return false;
}

int portOf(const sockaddr* a) {
    if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
}

// A socket bound to `ai` and listening, or -1 with errno set.
int bindOne(const addrinfo* ai) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    int on = 1;
    // SO_REUSEADDR lets a restarted server bind the port while connections from the previous run
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, BACKLOG) == 0) return fd;
    // close may overwrite errno, so it is saved and restored for the caller's error message.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

bool isLoopback(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
        // The top byte of the host-order address is the first octet, so any 127.x.x.x counts as
        // loopback.
        return (ip >> 24) == 127;
    }
    if (a->sa_family != AF_INET6) return false;
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
}

std::string addressText(const sockaddr* a) {
    // The buffer starts empty, so a family other than IPv4 or IPv6 gives "".
    char text[INET6_ADDRSTRLEN] = "";
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                  sizeof text);
    return text;
}

Listener listenOn(const std::string& host, int port, std::string* error) {
    Listener l;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV: the port is passed as digits, so no service-name lookup is made.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        *error = "cannot listen on " + host + ": " + gai_strerror(rc);
        return l;
    }
    int err = 0;
    // The loop stops at the first address that binds. err keeps the errno of the latest try, so a
    // failure message tells why the last address failed.
    for (const addrinfo* ai = found; ai != nullptr && l.fd < 0; ai = ai->ai_next) {
        l.fd = bindOne(ai);
        err = errno;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // getsockname reports the port the kernel picked when `port` is 0, and also the exact address
    // bound.
    if (l.fd < 0 || getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        *error = "cannot listen on " + host + ":" + service + ": " + std::strerror(err);
        if (l.fd >= 0) close(l.fd);
        l.fd = -1;
        return l;
    }
    const auto* a = reinterpret_cast<const sockaddr*>(&bound);
    l.port = portOf(a);
    l.address = addressText(a);
    l.loopback = isLoopback(a);
    l.wildcard = isWildcard(a);
    return l;
}

}  // namespace kelto::web

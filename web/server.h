// kelto_web's site: the page, the JSON API, who may use them (gate.h), and
// the rules on concurrent runs (one run per device, one firmware update on
// the bus).
#ifndef KELTO_WEB_SERVER_H
#define KELTO_WEB_SERVER_H

#include <cstddef>
#include <string>
#include <vector>

namespace kelto::web {

// Largest image accepted for upload: the loader places 16-byte records at
// 16-bit addresses, so a full 64 KiB image is 4096 records of at most 45
// bytes (with CR LF), 180 KiB; the rest is room for other record types.
constexpr size_t MAX_IMAGE_BYTES = 256 * 1024;

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 5809;                      // 0: any free port
    std::vector<std::string> allowHosts;  // more names the Host header may give (--allow-host)
    std::string tokenFile;                // the access token's file (--token-file)
    bool noAuth = false;                  // off loopback without a token (--no-auth)
    std::string toolsDir;                 // where kelto_lumabar, kelto_torvexc, kelto_hexcheck are
    int marginMs = 5000;                  // added to a run's mandated time before it is stopped
    int recoverySearchMs = 60000;         // how long a recovery update may search for its device
    std::string stateDir;  // where update jobs and uploads live; "": defaultStateDir()
};

// Serves until SIGINT or SIGTERM; prints "kelto_web: serving http://HOST:PORT/"
// on standard output once listening. Off loopback it asks every API request
// for the token of config.tokenFile (made there when missing), and refuses to
// start without one unless config.noAuth. At SIGINT or SIGTERM it stops
// listening and returns once the running updates have ended. Returns the exit
// status: 0, or 1 when it cannot listen, use its token or its state directory.
int runServer(const ServerConfig& config);

}  // namespace kelto::web

#endif

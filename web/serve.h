// kelto_web's server process: it listens, decides which token it asks for,
// takes its state directory, makes the objects it owns while it serves
// (tools/, updates/, api/) and serves the site over libmicrohttpd until
// SIGINT or SIGTERM. An update's supervisor is another process
// (updates/supervisor.h), started by the server as `kelto_web --run-update`.
//
//   ServerConfig config;  config.toolsDir = "/usr/lib/kelto/bin";
//   runServer(config) -> 0 after SIGTERM, once the running updates have ended;
//                        prints "kelto_web: serving http://127.0.0.1:5809/ (KELTO_CAN_BUS=...)"
#ifndef KELTO_WEB_SERVE_H
#define KELTO_WEB_SERVE_H

#include <string>
#include <vector>

#include "http/sessions.h"
#include "watch/watch.h"

namespace kelto::web {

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

    // The longest bus watch (--watch-s); a watch asked for longer is refused.
    int watchSeconds = DEFAULT_WATCH_SECONDS;

    // How long a login on the page lasts (--session-s).
    int sessionSeconds = DEFAULT_SESSION_SECONDS;
};

// Serves until SIGINT or SIGTERM; prints "kelto_web: serving http://HOST:PORT/"
// on standard output once listening. With config.tokenFile (made there when
// missing) it asks every API request for the token or a login session of the
// page (http/access.h); off loopback it refuses to start without one unless
// config.noAuth. At SIGINT or SIGTERM it stops listening and returns once
// the running updates have ended. Returns the exit
// status: 0, or 1 when it cannot listen, use its token or its state directory.
int runServer(const ServerConfig& config);

}  // namespace kelto::web

#endif

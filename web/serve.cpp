#include "serve.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#ifdef KELTO_BUS_SELECTION
#include "bus_selection.h"
#endif
#include "api/context.h"
#include "api/site.h"
#include "base/state_dir.h"
#include "base/text.h"
#include "http/access.h"
#include "http/gate.h"
#include "http/http_server.h"
#include "http/listen.h"
#include "http/token.h"
#include "tools/claims.h"
#include "tools/tool_runner.h"
#include "updates/jobs.h"
#include "updates/update_start.h"
#include "updates/uploads.h"
#include "watch/watch.h"

namespace kelto::web {

namespace {

constexpr char SELF_PROGRAM[] = "/proc/self/exe";  // started again as an update's supervisor

// The bus the tools use: the variable as it is set, else what its absence
// selects here.
std::string busText() {
    const char* bus = std::getenv("KELTO_CAN_BUS");
    if (bus && *bus) return std::string("KELTO_CAN_BUS=") + bus;
#ifdef KELTO_BUS_SELECTION
    return bus::describeBus(bus::busSelectionFromEnv());
#else
    return "the controller's CAN bus";
#endif
}

// The Host names the gate lets in.
GateConfig gateFor(const ServerConfig& config, const Listener& l) {
    GateConfig gate;
    gate.port = l.port;
    gate.hosts = {"127.0.0.1", "localhost", "[::1]"};
    if (!l.wildcard)
        gate.hosts.push_back(l.address.find(':') == std::string::npos ? l.address
                                                                      : "[" + l.address + "]");
    for (const std::string& name : config.allowHosts) gate.hosts.push_back(lowerCase(name));
    gate.anyInterface = l.wildcard;
    return gate;
}

// A server on `l` without a token file: true on loopback, and off it with
// --no-auth (after a warning); false after a message otherwise.
bool servesWithoutToken(const ServerConfig& config, const Listener& l) {
    if (l.loopback) return true;
    if (config.noAuth) {
        std::fprintf(stderr,
                     "kelto_web: warning: listening on %s without a token (--no-auth): "
                     "anyone who reaches this address can drive the devices\n",
                     l.address.c_str());
        return true;
    }
    std::fprintf(stderr,
                 "kelto_web: %s is not a loopback address: give --token-file FILE (made with "
                 "a new token when missing), or --no-auth to serve without one\n",
                 l.address.c_str());
    return false;
}

// The token file a server on `l` asks for the token of (one never opened:
// none); false after a message.
bool tokenFor(const ServerConfig& config, const Listener& l, TokenFile& token) {
    if (config.tokenFile.empty()) return servesWithoutToken(config, l);
    std::string error;
    bool made = false;
    if (!token.open(config.tokenFile, &made, &error)) {
        std::fprintf(stderr, "kelto_web: %s\n", error.c_str());
        return false;
    }
    if (made) std::fprintf(stderr, "kelto_web: a new token is in %s\n", config.tokenFile.c_str());
    return true;
}

sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

int failed(const std::string& error) {
    std::fprintf(stderr, "kelto_web: %s\n", error.c_str());
    return 1;
}

void sayServing(const ServerConfig& config, const Listener& l, const std::string& bus) {
    const bool ipv6 = config.host.find(':') != std::string::npos;
    std::printf("kelto_web: serving http://%s%s%s:%d/ (%s)\n", ipv6 ? "[" : "", config.host.c_str(),
                ipv6 ? "]" : "", l.port, bus.c_str());
    std::fflush(stdout);
}

// Serves on `l` until SIGINT or SIGTERM: the objects the server owns, in
// the order they depend on each other (destroyed the other way round).
int serve(const ServerConfig& config, const Listener& l, TokenFile token, sigset_t stopSignals) {
    std::string error;
    const std::string stateDir = takeStateDir(config.stateDir, error);
    UploadDir uploads;
    Claims claims;
    ToolRunner tools({config.toolsDir, config.marginMs}, claims);
    Jobs jobs;
    if (stateDir.empty() || !uploads.create(stateDir + "/uploads", error) ||
        !jobs.open(stateDir, SELF_PROGRAM, claims, error) ||
        !makePrivateDir(stateDir + "/watch", error))
        return failed(error);
    Updates updates(tools, claims, jobs, uploads, config.recoverySearchMs);
    Access access(std::move(token), config.sessionSeconds);
    Watch watch({config.toolsDir + "/kelto_watch", stateDir + "/watch", config.watchSeconds});
    ApiContext api{tools, claims, jobs, updates, access, busText(), watch};
    ApiSite site(api, gateFor(config, l));
    HttpServer server(site);
    if (!server.start(l.fd, apiLimits(), &error)) return failed(error);
    sayServing(config, l, api.busText);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stopAccepting();
    watch.close();  // its viewers' streams end
    tools.stop();   // the short runs in progress answer 503; updates run on
    jobs.waitForAll();
    server.stop();
    return 0;
}

}  // namespace

int runServer(const ServerConfig& config) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals = blockStopSignals();
    std::string error;
    Listener l = listenOn(config.host, config.port, &error);
    if (l.fd < 0) return failed(error);
    TokenFile token;
    if (!tokenFor(config, l, token)) {
        close(l.fd);
        return 1;
    }
    return serve(config, l, std::move(token), stopSignals);
}

}  // namespace kelto::web

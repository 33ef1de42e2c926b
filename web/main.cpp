// kelto_web [--listen ADDR:PORT] [--allow-host NAME]... [--token-file FILE | --no-auth]
//           [--session-s N] [--tools DIR] [--margin-ms N] [--recovery-search-s N]
//           [--state-dir DIR] [--watch-s N]
// kelto_web --run-update JOBDIR   (internal: an update's supervisor, started by the server)
//
// Serves the configuration page and its JSON API; every device operation is
// a run of kelto_lumabar or kelto_torvexc, and the bus watch one of
// kelto_watch (all found next to this program unless --tools says
// otherwise) on the bus KELTO_CAN_BUS names.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serve.h"
#include "updates/job_files.h"
#include "updates/supervisor.h"
#include "watch/watch.h"

namespace {

constexpr long MAX_SESSION_SECONDS = 7 * 24 * 3600;

const char USAGE[] =
    "usage: kelto_web [--listen ADDR:PORT] [--allow-host NAME]... [--token-file FILE | --no-auth]\n"
    "                 [--session-s N] [--tools DIR] [--margin-ms N] [--recovery-search-s N]\n"
    "                 [--state-dir DIR] [--watch-s N]\n"
    "  --listen ADDR:PORT     where to listen (default 127.0.0.1:5809; port 0: any free port)\n"
    "  --allow-host NAME      a name by which browsers reach this server (the controller's host\n"
    "                         name); the listen address, 127.0.0.1, localhost and [::1] always "
    "are\n"
    "  --token-file FILE      the access token (made there, mode 0600, when missing); needed\n"
    "                         to listen on an address that is not loopback\n"
    "  --no-auth              listen off loopback without a token (anyone who reaches the\n"
    "                         address can drive the devices)\n"
    "  --session-s N          how long a login on the page lasts, 1 to 604800 seconds\n"
    "                         (default 43200: 12 h)\n"
    "  --tools DIR            directory of kelto_lumabar, kelto_torvexc, kelto_hexcheck and\n"
    "                         kelto_watch\n"
    "                         (default: the directory of this program)\n"
    "  --margin-ms N          time a tool run may take beyond its own waits before it is\n"
    "                         stopped (default 5000)\n"
    "  --recovery-search-s N  how long a recovery update searches for a device in its\n"
    "                         bootloader (default 60)\n"
    "  --state-dir DIR        where firmware updates and uploads are kept, so that an update\n"
    "                         outlives the server (default $XDG_STATE_HOME/kelto-web, else\n"
    "                         $HOME/.local/state/kelto-web)\n"
    "  --watch-s N            the longest bus watch (kelto_watch), 1 to 86400 seconds; a watch\n"
    "                         stops then (default 1800)\n";

// The directory this program was started from.
std::string ownDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.find_last_of('/'));
}

// A whole decimal number from 0 to max.
bool number(const char* text, long max, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || errno || v < 0 || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

// "127.0.0.1:5809", "[::1]:8080" -> host and port.
bool parseListen(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return number(text.c_str() + colon + 1, 65535, port);
}

// One option and its value (when it takes one) into `config`; the number
// of arguments it took, or 0 for a bad option or value.
int option(const std::string& opt, const char* value, kelto::web::ServerConfig& config) {
    int seconds = 0;
    if (opt == "--no-auth") {
        config.noAuth = true;
        return 1;
    }
    bool ok = value != nullptr;
    if (ok && opt == "--listen") {
        ok = parseListen(value, config.host, config.port);
    } else if (ok && opt == "--allow-host") {
        config.allowHosts.push_back(value);
    } else if (ok && opt == "--token-file") {
        config.tokenFile = value;
    } else if (ok && opt == "--tools") {
        config.toolsDir = value;
    } else if (ok && opt == "--state-dir") {
        config.stateDir = value;
    } else if (ok && opt == "--margin-ms") {
        ok = number(value, 600000, config.marginMs);
    } else if (ok && opt == "--session-s") {
        ok = number(value, MAX_SESSION_SECONDS, config.sessionSeconds) && config.sessionSeconds > 0;
    } else if (ok && opt == "--watch-s") {
        ok = number(value, kelto::web::MAX_WATCH_SECONDS, config.watchSeconds) &&
             config.watchSeconds > 0;
    } else if (ok && opt == "--recovery-search-s") {
        ok = number(value, 86400, seconds);
        config.recoverySearchMs = seconds * 1000;
    } else {
        ok = false;
    }
    return ok ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kelto::web::RUN_UPDATE_OPTION) == 0)
        return kelto::web::runUpdate(argv[2]);
    kelto::web::ServerConfig config;
    config.toolsDir = ownDirectory();
    for (int i = 1; i < argc;) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        int took = option(opt, i + 1 < argc ? argv[i + 1] : nullptr, config);
        if (took == 0) {
            std::fprintf(stderr, "kelto_web: bad option %s\n%s", argv[i], USAGE);
            return 2;
        }
        i += took;
    }
    if (config.noAuth && !config.tokenFile.empty()) {
        std::fprintf(stderr, "kelto_web: --no-auth and --token-file exclude each other\n%s", USAGE);
        return 2;
    }
    return kelto::web::runServer(config);
}

/*
 * Parses kelto_watch's arguments into a WatchArgs and builds the usage text. parseArgs walks the
 * words once and returns BAD at the first problem, with a one-line reason. A lone help word gives
 * HELP, and REPLAY excludes SECONDS and --log. The usage text takes its exit-status numbers from
 * the contract constants.
 */
#include "watch_args.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "contract.h"

namespace watch {

std::string usage() {
    using std::to_string;
    return "usage: kelto_watch [SECONDS] [--log FILE]\n"
           "       kelto_watch --replay FILE|-\n"
           "Watches the presence frames of every Lumabar and TorvexC on the bus and says, one "
           "JSON\n"
           "line per event, when a device dropped out and for how long, plus the bus's load and\n"
           "error counts each second; a summary ends the run.\n"
           "  SECONDS        watch this long (default: until SIGINT or SIGTERM)\n"
           "  --log FILE     also write every frame to FILE as a candump log\n"
           "  --replay FILE  analyse a candump log instead of the bus (- reads standard input)\n"
           "Exit: 0 every device heard stayed heard, " +
           to_string(kelto::WATCH_TROUBLE) + " a dropout or a bus error, " +
           to_string(kelto::WATCH_USAGE) + " bad arguments, " + to_string(kelto::WATCH_BAD_LOG) +
           " a bad log line,\n" + to_string(kelto::WATCH_NO_STREAM) + " no stream, " +
           to_string(kelto::NO_DEVICES) + " no devices found. See 'man kelto_watch'.\n";
}

namespace {

WatchArgs bad(const std::string& problem) {
    WatchArgs a;
    a.mode = WatchArgs::BAD;
    a.problem = problem;
    return a;
}

// SECONDS: a positive decimal number of seconds (fractions allowed).
bool parseSeconds(const std::string& word, double* seconds) {
    // Digits and dots only, so strtod never sees signs, exponents, hex or inf: "1e3", "+5" and
    // "0x10" are refused.
    if (word.empty() || word.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // *end refuses "1.2.3", where strtod stops at the second dot, and "." alone, where it converts
    // nothing.
    if (*end != 0 || !std::isfinite(value) || value <= 0 || value > MAX_WATCH_SECONDS) return false;
    *seconds = value;
    return true;
}

}  // namespace

WatchArgs parseArgs(const std::vector<std::string>& args) {
    WatchArgs a;
    // A help word counts only when it stands alone; among other words the loop reports that it
    // takes no other arguments.
    if (args.size() == 1 && kelto::isHelpWord(args[0].c_str())) {
        a.mode = WatchArgs::HELP;
        return a;
    }
    bool haveSeconds = false, haveLog = false, haveReplay = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--log" || word == "--replay") {
            // An empty word after the option counts as missing, so --log "" is BAD rather than an
            // empty path.
            if (i + 1 == args.size() || args[i + 1].empty())
                return bad(word + (word == "--log" ? " needs a FILE"
                                                   : " needs a FILE (or - for standard input)"));
            // The FILE word is consumed along with the option, so a file named like an option, as
            // in "--log --x", is taken as the path.
            bool& have = word == "--log" ? haveLog : haveReplay;
            if (have) return bad(word + " given twice");
            have = true;
            (word == "--log" ? a.logPath : a.replayPath) = args[++i];
        } else if (kelto::isHelpWord(word.c_str())) {
            return bad(word + " takes no other arguments");
        } else if (!word.empty() && word[0] == '-') {
            // Any other word starting with '-', a negative SECONDS included, ends here as an
            // unknown option.
            return bad("unknown option " + word);
        } else if (haveSeconds) {
            return bad("more than one SECONDS: " + word);
        } else if (!parseSeconds(word, &a.seconds)) {
            return bad("SECONDS must be a positive number of seconds up to a year: " + word);
        } else {
            haveSeconds = true;
        }
    }
    // Checked after the loop, so the words' order does not matter: "--log f --replay g" and
    // "--replay g --log f" both fail.
    if (haveReplay && (haveSeconds || haveLog))
        return bad("--replay takes no SECONDS or --log: a log is read as fast as it can be");
    a.mode = haveReplay ? WatchArgs::REPLAY : WatchArgs::LIVE;
    return a;
}

}  // namespace watch

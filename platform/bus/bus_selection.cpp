/*
 * Turns KELTO_CAN_BUS into a BusSelection. An unset or empty value picks the controller's bus when
 * busSelectionFromEnv finds its library in the searched folders, and otherwise the simulated bus
 * under the state or home directory. A set value must be a known word, a colon and a non-empty
 * rest. describeBus then gives the result, or its problem, as one line for the user.
 */
#include "bus_selection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iterator>

namespace kelto::bus {

namespace {

// Only an absolute XDG_STATE_HOME counts; otherwise any non-empty HOME does, so
// XDG_STATE_HOME="state" with HOME="/h" gives /h/.local/state/kelto.
BusSelection embeddedBus() {
    BusSelection s;
    s.embedded = true;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state && state[0] == '/') {
        s.backend = SIMULATED_BUS;
        s.where = std::string(state) + "/kelto";
    } else if (home && home[0] != '\0') {
        s.backend = SIMULATED_BUS;
        s.where = std::string(home) + "/.local/state/kelto";
    } else {
        s.problem =
            "kelto: neither XDG_STATE_HOME nor HOME is set, so the embedded simulated bus has no "
            "home; set KELTO_CAN_BUS=sim:PATH";
    }
    return s;
}

bool isBusWord(const std::string& word) {
    for (const BusWord& known : BUS_WORDS)
        if (word == known.word) return true;
    return false;
}

std::string usages() {
    std::string text;
    for (const BusWord& known : BUS_WORDS)
        text += std::string(text.empty() ? "" : " or ") + known.usage;
    return text;
}

}  // namespace

std::string findControllerLibrary(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        const std::string path = dir + "/" + CONTROLLER_LIBRARY;
        struct stat st;
        // stat follows links, so a link to the library counts, while a directory of that name is
        // passed over.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return "";
}

BusSelection parseBusSelection(const char* value, const std::string& controllerLibrary) {
    // A found library outranks the embedded bus, but only for an unset or empty value, as no word
    // of BUS_WORDS names the controller.
    if ((value == nullptr || value[0] == '\0') && !controllerLibrary.empty()) {
        BusSelection s;
        s.backend = CONTROLLER_BUS;
        s.where = controllerLibrary;
        return s;
    }
    if (value == nullptr || value[0] == '\0') return embeddedBus();
    const std::string v(value);
    const size_t colon = v.find(':');
    BusSelection s;
    // The word is everything before the first colon and must be in BUS_WORDS, so "controller:x"
    // fails, and "sim:" fails too because the rest must not be empty.
    if (colon != std::string::npos && colon + 1 < v.size() && isBusWord(v.substr(0, colon))) {
        s.backend = v.substr(0, colon);
        s.where = v.substr(colon + 1);
        if (s.backend == SIMULATED_BUS)
            while (s.where.size() > 1 && s.where.back() == '/') s.where.pop_back();
        return s;
    }
    s.problem =
        "kelto: KELTO_CAN_BUS=\"" + v + "\" names no bus; use " + usages() +
        ", or leave it unset for the controller's own bus (elsewhere the embedded simulated bus)";
    return s;
}

std::vector<std::string> controllerLibraryDirs() {
    return {std::begin(CONTROLLER_LIBRARY_DIRS), std::end(CONTROLLER_LIBRARY_DIRS)};
}

BusSelection busSelectionFromEnv(const std::vector<std::string>& dirs) {
    const char* value = std::getenv("KELTO_CAN_BUS");
    if (value != nullptr && value[0] != '\0') return parseBusSelection(value);
    return parseBusSelection(value, findControllerLibrary(dirs));
}

std::string describeBus(const BusSelection& s) {
    if (s.backend == CONTROLLER_BUS) return "the controller's CAN bus, through " + s.where;
    // Tested before the plain simulated case because an embedded selection with a home also
    // carries the sim word.
    if (s.embedded) return "the embedded simulated bus in " + s.where + " (KELTO_CAN_BUS is unset)";
    if (s.backend == SIMULATED_BUS) return "the simulated bus in " + s.where;
    if (s.backend == SOCKETCAN_BUS) return "the CAN interface " + s.where;
    return s.problem;
}

}  // namespace kelto::bus

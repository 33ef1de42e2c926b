#include "bus_selection.h"

#include <cstdlib>

namespace kelto::bus {

namespace {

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

BusSelection parseBusSelection(const char* value) {
    if (value == nullptr || value[0] == '\0') return embeddedBus();
    const std::string v(value);
    const size_t colon = v.find(':');
    BusSelection s;
    if (colon != std::string::npos && colon + 1 < v.size() && isBusWord(v.substr(0, colon))) {
        s.backend = v.substr(0, colon);
        s.where = v.substr(colon + 1);
        if (s.backend == SIMULATED_BUS)
            while (s.where.size() > 1 && s.where.back() == '/') s.where.pop_back();
        return s;
    }
    s.problem = "kelto: KELTO_CAN_BUS=\"" + v + "\" names no bus; use " + usages() +
                ", or leave it unset for the embedded simulated bus";
    return s;
}

BusSelection busSelectionFromEnv() {
    return parseBusSelection(std::getenv("KELTO_CAN_BUS"));
}

}  // namespace kelto::bus

// Which bus a process uses: the grammar of the environment variable
// KELTO_CAN_BUS, a backend word, a colon and where the bus is:
//
//   unset or ""      -> the embedded simulated bus in $XDG_STATE_HOME/kelto
//                       (fallback $HOME/.local/state/kelto)
//   "sim:/tmp/b/"    -> {"sim", "/tmp/b"}: the simulated bus stored in /tmp/b
//   "socketcan:can0" -> {"socketcan", "can0"}: the Linux CAN interface can0
//   anything else    -> no bus; `problem` is the one line to show the user,
//                       naming the forms of BUS_WORDS
//
// Only the words and their forms are here. The stand-in CAN library pairs
// each word with the backend that opens its bus (standin/bus_backends.h);
// kelto_sim reads the same variable for the bus it edits.
#ifndef KELTO_PLATFORM_BUS_SELECTION_H
#define KELTO_PLATFORM_BUS_SELECTION_H

#include <string>

namespace kelto::bus {

// The backend word of a simulated bus, and of a Linux CAN interface.
constexpr char SIMULATED_BUS[] = "sim";
constexpr char SOCKETCAN_BUS[] = "socketcan";

struct BusWord {
    const char* word;   // the value's prefix without its colon
    const char* usage;  // the form of a value, for the error line
};

// Every word the variable knows, in the order the error line names them.
constexpr BusWord BUS_WORDS[] = {
    {SIMULATED_BUS, "sim:PATH"},
    {SOCKETCAN_BUS, "socketcan:IFACE"},
};

struct BusSelection {
    std::string backend;    // a word of BUS_WORDS; empty when the value names no bus
    std::string where;      // after the colon: a directory (sim: no trailing '/'), an interface
    std::string problem;    // why there is no bus, as one line for standard error
    bool embedded = false;  // the simulated bus of an unset KELTO_CAN_BUS
};

// `value` is the variable's value, nullptr when unset.
BusSelection parseBusSelection(const char* value);

// parseBusSelection(getenv("KELTO_CAN_BUS")).
BusSelection busSelectionFromEnv();

}  // namespace kelto::bus

#endif

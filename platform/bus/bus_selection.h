// Which bus a process uses: the grammar of the environment variable
// KELTO_CAN_BUS, a backend word, a colon and where the bus is:
//
//   unset or ""      -> on a robot controller, whose own CAN library lies in
//                       one of CONTROLLER_LIBRARY_DIRS: {"controller", its
//                       path}, the controller's CAN bus through that library;
//                       elsewhere the embedded simulated bus in
//                       $XDG_STATE_HOME/kelto (fallback $HOME/.local/state/kelto)
//   "sim:/tmp/b/"    -> {"sim", "/tmp/b"}: the simulated bus stored in /tmp/b
//   "socketcan:can0" -> {"socketcan", "can0"}: the Linux CAN interface can0
//   anything else    -> no bus; `problem` is the one line to show the user,
//                       naming the forms of BUS_WORDS
//
// Only the words and their forms are here. The stand-in CAN library pairs
// each word with the backend that opens its bus (standin/bus_backends.h) and
// hands every call to the controller's library when that is selected;
// kelto_sim reads the same variable for the bus it edits.
#ifndef KELTO_PLATFORM_BUS_SELECTION_H
#define KELTO_PLATFORM_BUS_SELECTION_H

#include <string>
#include <vector>

namespace kelto::bus {

// The backend word of a simulated bus, and of a Linux CAN interface.
constexpr char SIMULATED_BUS[] = "sim";
constexpr char SOCKETCAN_BUS[] = "socketcan";
// What an unset variable selects on a robot controller: not a word a value
// can name, as the controller's bus is the one there is no need to name.
constexpr char CONTROLLER_BUS[] = "controller";

// The controller's own CAN library, and the folders of its loader's path
// where a controller keeps it, searched in this order.
constexpr char CONTROLLER_LIBRARY[] = "libFRC_NetworkCommunication.so";
inline constexpr const char* CONTROLLER_LIBRARY_DIRS[] = {"/usr/local/frc/lib", "/usr/lib", "/lib"};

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
    std::string backend;    // a word of BUS_WORDS, or CONTROLLER_BUS; empty when there is no bus
    std::string where;      // after the colon: a directory (sim: no trailing '/'), an
                            // interface; for CONTROLLER_BUS the library's path
    std::string problem;    // why there is no bus, as one line for standard error
    bool embedded = false;  // the simulated bus of an unset KELTO_CAN_BUS
};

// The path of CONTROLLER_LIBRARY in the first of `dirs` that holds it (a
// regular file, links followed), or "" when none does.
std::string findControllerLibrary(const std::vector<std::string>& dirs);

// `value` is the variable's value, nullptr when unset; `controllerLibrary`
// is what findControllerLibrary found ("" off a controller), which an unset
// value selects.
BusSelection parseBusSelection(const char* value, const std::string& controllerLibrary = "");

// CONTROLLER_LIBRARY_DIRS as a list.
std::vector<std::string> controllerLibraryDirs();

// parseBusSelection(getenv("KELTO_CAN_BUS")), searching `dirs` for the
// controller's library when the variable is unset or empty.
BusSelection busSelectionFromEnv(const std::vector<std::string>& dirs = controllerLibraryDirs());

// The bus of `s` in words for a person: "the controller's CAN bus, through
// /usr/local/frc/lib/libFRC_NetworkCommunication.so", "the embedded
// simulated bus in /h/.local/state/kelto (KELTO_CAN_BUS is unset)", "the
// simulated bus in /tmp/b", "the CAN interface can0", or its problem.
std::string describeBus(const BusSelection& s);

}  // namespace kelto::bus

#endif

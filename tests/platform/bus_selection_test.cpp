// The KELTO_CAN_BUS grammar: how a value splits into backend word and place,
// the embedded bus's directory when the variable is unset, and the one line
// given for a value that names no bus. Which backend opens a word's bus is
// the stand-in's business (tests/standin).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <filesystem>
#include <fstream>

#include "bus_selection.h"
#include "scoped_env.h"
#include "scratch_dir.h"

namespace {

using kelto::bus::BusSelection;
using kelto::bus::parseBusSelection;

TEST(SocketCanSelection, ValidValueNamesTheInterface) {
    const kelto::bus::BusSelection s = parseBusSelection("socketcan:vcan0");
    EXPECT_EQ(s.backend, "socketcan");
    EXPECT_EQ(s.where, "vcan0");
}

struct Split {
    const char* value;
    const char* backend;  // "" when the value names no bus
    const char* where;
};

const Split SPLITS[] = {
    {"sim:/tmp/b", "sim", "/tmp/b"},
    {"sim:/tmp/b//", "sim", "/tmp/b"},    // a directory loses its trailing '/'
    {"sim:/", "sim", "/"},                // but the root stays itself
    {"sim:bus", "sim", "bus"},            // relative to the working directory
    {"sim:/tmp/a:b", "sim", "/tmp/a:b"},  // the first colon ends the word
    {"socketcan:can0", "socketcan", "can0"},
    {"socketcan:can0/", "socketcan", "can0/"},  // the backend judges an interface name
    {"sim:", "", ""},                           // no place
    {"sim", "", ""},                            // no colon
    {":/tmp/b", "", ""},                        // no word
    {"SIM:/tmp/b", "", ""},                     // words are lower case
    {"simulated:/tmp/b", "", ""},
    {"can0", "", ""},
};

TEST(BusSelection, ValueSplitsIntoWordAndPlaceOrNamesNoBus) {
    for (const Split& c : SPLITS) {
        SCOPED_TRACE(c.value);
        const BusSelection s = parseBusSelection(c.value);
        EXPECT_EQ(s.backend, c.backend);
        EXPECT_EQ(s.where, c.where);
        EXPECT_EQ(s.problem.empty(), c.backend[0] != '\0') << s.problem;
    }
}

TEST(BusSelection, ValueThatNamesNoBusGivesTheFormsOfEveryWord) {
    EXPECT_EQ(parseBusSelection("can0").problem,
              "kelto: KELTO_CAN_BUS=\"can0\" names no bus; use sim:PATH or socketcan:IFACE, or "
              "leave it unset for the controller's own bus (elsewhere the embedded simulated "
              "bus)");
}

struct Home {
    const char* value;  // of KELTO_CAN_BUS; null: unset
    const char* xdg;    // of XDG_STATE_HOME; null: unset
    const char* home;   // of HOME; null: unset
    const char* where;  // the embedded bus's directory; "" when it has none
};

const Home HOMES[] = {
    {nullptr, "/s", "/h", "/s/kelto"},
    {"", "/s", "/h", "/s/kelto"},  // empty is unset
    {nullptr, "/s", nullptr, "/s/kelto"},
    {nullptr, "s", "/h", "/h/.local/state/kelto"},  // a relative XDG_STATE_HOME is ignored
    {nullptr, nullptr, "/h", "/h/.local/state/kelto"},
    {nullptr, nullptr, "", ""},
    {nullptr, nullptr, nullptr, ""},
};

TEST(BusSelection, UnsetValueSelectsTheEmbeddedBusOrSaysWhyThereIsNone) {
    for (const Home& c : HOMES) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        ScopedEnv bus("KELTO_CAN_BUS", c.value), x("XDG_STATE_HOME", c.xdg), h("HOME", c.home);
        const BusSelection s = kelto::bus::busSelectionFromEnv();
        EXPECT_EQ(s.where, c.where);
        if (c.where[0] != '\0') {
            EXPECT_EQ(s.backend, kelto::bus::SIMULATED_BUS);
            EXPECT_EQ(s.problem, "");
        } else {
            EXPECT_EQ(s.backend, "");
            EXPECT_EQ(s.problem,
                      "kelto: neither XDG_STATE_HOME nor HOME is set, so the embedded simulated "
                      "bus has no home; set KELTO_CAN_BUS=sim:PATH");
        }
    }
}

// On a robot controller an unset variable selects the controller's own
// library, found in the first folder that holds it as a file.
TEST(ControllerBus, FirstFolderHoldingTheLibraryAsAFileIsChosen) {
    namespace fs = std::filesystem;
    ScratchDir scratch("kelto-bus-selection");
    const std::string root = scratch.path();
    const std::string lib = kelto::bus::CONTROLLER_LIBRARY;
    fs::create_directories(root + "/dir/" + lib);  // a folder of that name
    fs::create_directories(root + "/file");
    std::ofstream(root + "/file/" + lib) << "x";
    fs::create_directories(root + "/link");
    fs::create_symlink(root + "/file/" + lib, root + "/link/" + lib);
    fs::create_directories(root + "/dangling");
    fs::create_symlink(root + "/nowhere", root + "/dangling/" + lib);
    struct Case {
        std::vector<std::string> dirs;
        std::string found;
    };
    const Case cases[] = {
        {{root + "/missing", root + "/dir", root + "/dangling"}, ""},
        {{root + "/dir", root + "/file", root + "/link"}, root + "/file/" + lib},
        {{root + "/link", root + "/file"}, root + "/link/" + lib},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelto::bus::findControllerLibrary(c.dirs), c.found);
        ScopedEnv unset("KELTO_CAN_BUS", nullptr), home("HOME", "/h");
        const BusSelection s = kelto::bus::busSelectionFromEnv(c.dirs);
        EXPECT_EQ(s.backend,
                  c.found.empty() ? kelto::bus::SIMULATED_BUS : kelto::bus::CONTROLLER_BUS);
        EXPECT_EQ(s.where, c.found.empty() ? "/h/.local/state/kelto" : c.found);
        EXPECT_EQ(s.embedded, c.found.empty());
    }
    // A set variable chooses the bus it names, on a controller too.
    ScopedEnv sim("KELTO_CAN_BUS", "sim:/tmp/trial");
    EXPECT_EQ(kelto::bus::busSelectionFromEnv({root + "/file"}).where, "/tmp/trial");
    EXPECT_EQ(parseBusSelection("", root + "/file/" + lib).backend, kelto::bus::CONTROLLER_BUS);
    EXPECT_EQ(parseBusSelection("socketcan:can0", root + "/file/" + lib).backend, "socketcan");
}

TEST(ControllerBus, EachBusIsDescribedForAPerson) {
    ScopedEnv home("HOME", "/h"), xdg("XDG_STATE_HOME", nullptr);
    EXPECT_EQ(kelto::bus::describeBus(parseBusSelection(nullptr, "/usr/local/frc/lib/libF.so")),
              "the controller's CAN bus, through /usr/local/frc/lib/libF.so");
    EXPECT_EQ(kelto::bus::describeBus(parseBusSelection(nullptr)),
              "the embedded simulated bus in /h/.local/state/kelto (KELTO_CAN_BUS is unset)");
    EXPECT_EQ(kelto::bus::describeBus(parseBusSelection("sim:/tmp/b")),
              "the simulated bus in /tmp/b");
    EXPECT_EQ(kelto::bus::describeBus(parseBusSelection("socketcan:can0")),
              "the CAN interface can0");
    EXPECT_EQ(kelto::bus::describeBus(parseBusSelection("can0")),
              parseBusSelection("can0").problem);
}

}  // namespace

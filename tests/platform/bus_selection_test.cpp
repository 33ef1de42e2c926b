// The KELTO_CAN_BUS grammar: how a value splits into backend word and place,
// the embedded bus's directory when the variable is unset, and the one line
// given for a value that names no bus. Which backend opens a word's bus is
// the stand-in's business (tests/standin).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bus_selection.h"
#include "scoped_env.h"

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
              "leave it unset for the embedded simulated bus");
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

}  // namespace

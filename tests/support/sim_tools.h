// The tools' command lines run in-process on a simulated bus of their own,
// through the stand-in CAN library, on virtual time: a wait costs nothing.
//
//   useSimBus(dir + "/bus");        // KELTO_CAN_BUS=sim:DIR/bus
//   resetSimBus();                  // lighting controllers 3, 5, 9 (mute), motor controller 5
//   runOnSimBus(lumabar::PROFILE, lumabar::lumabarMain, {"5", "showregister", "16"}) -> 99
//   simBusList(&list, &why)         // what `kelto_sim list` prints, or why it cannot
#ifndef KELTO_TESTS_SIM_TOOLS_H
#define KELTO_TESTS_SIM_TOOLS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool.h"

// Points KELTO_CAN_BUS at the simulated bus in `dir` (created on first use).
void useSimBus(const std::string& dir);

// Empties the bus and puts the same devices on it: lighting controllers 3
// and 5 ("Front"), motor controller 5 (brake 1), and a lighting controller 9
// that never answers a query. Aborts when the bus cannot be written.
void resetSimBus();

// The status runOnSimBus returns for a run it cut short.
constexpr int CUT_SHORT = -1;

// Runs `toolMain` with `args` (without the program name) as a fresh process
// would: a new CAN session, virtual time starting now. A run that would wait
// longer than budgetUs of virtual time (the endless recovery search) is cut
// short. Standard output and error go wherever they go.
int runOnSimBus(const kelto::ToolProfile& profile, int (*toolMain)(int, char**),
                std::vector<std::string> args, int64_t budgetUs = 60LL * 1000000);

// The document of `kelto_sim list` for the bus; false with the reason when a
// program could not read the bus.
bool simBusList(nlohmann::json* list, std::string* why);

#endif

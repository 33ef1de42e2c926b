// Hooks into the stand-in CAN session multiplexer for tests and for a fuzzer
// that run many "processes" in one: each call of forgetCanSession makes the
// next platform call behave like the first one of a new process.
#ifndef KELTO_STANDIN_CAN_SESSION_MUX_INTERNAL_H
#define KELTO_STANDIN_CAN_SESSION_MUX_INTERNAL_H

#include <string>
#include <vector>

namespace kelto::frc {

// Drops the bus selection (KELTO_CAN_BUS is read again), the open bus, the
// receive view (what was handed over, when the session started) and the
// once-per-process error notice.
void forgetCanSession();

// Where the sessions that follow look for the controller's CAN library
// when KELTO_CAN_BUS is unset, instead of the controller's own folders.
void searchControllerLibraryIn(const std::vector<std::string>& dirs);

}  // namespace kelto::frc

#endif

// The backends of the stand-in CAN library, one per word of KELTO_CAN_BUS
// (bus_selection.h): the simulated bus (sim_backend.h) and a Linux CAN
// interface (socketcan_backend.h). The multiplexer opens its process's bus
// here.
//
//   std::string err;
//   openSelectedBackend(parseBusSelection("sim:/tmp/b"), nowUs, &err)
//     -> the simulated bus in /tmp/b
//   openSelectedBackend(parseBusSelection("can0"), nowUs, &err)
//     -> null; err is the selection's problem ("kelto: KELTO_CAN_BUS=\"can0\" names no bus; ...")
#ifndef KELTO_STANDIN_BUS_BACKENDS_H
#define KELTO_STANDIN_BUS_BACKENDS_H

#include <cstdint>
#include <memory>
#include <string>

#include "bus_selection.h"
#include "can_backend.h"

namespace kelto::frc {

// Opens the bus of `selection` with the session starting at startUs
// (microseconds since the epoch). Null with one line in *error: the
// selection's problem when it names no bus, else the backend's reason
// (without the "kelto: " that the problem has).
std::unique_ptr<bus::CanBackend> openSelectedBackend(const bus::BusSelection& selection,
                                                     int64_t startUs, std::string* error);

// One line for standard error about the bus of `selection` once it is open,
// or "": the embedded simulated bus (KELTO_CAN_BUS unset, no controller's
// library found) without devices says where it is, where the controller's
// library was looked for and how to choose another bus, so that an empty
// answer is not taken for the CAN bus's.
std::string busNote(const bus::BusSelection& selection);

}  // namespace kelto::frc

#endif

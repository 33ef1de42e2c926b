// The simulated bus as a backend of the stand-in CAN library
// (KELTO_CAN_BUS=sim:PATH, or the embedded bus): it keeps the rules of every
// backend (can_backend.h) over the bus stored in a directory (sim_bus.h).
//
//   std::string err;
//   auto bus = openSimBackend("/tmp/bus", nowUs, &err);  // null: err is one line
//   bus->send({nowUs, 0x08073805, 0, {}}, &err);        // name query to device 5
//   bus->receive(0x08073805, ~0u, later, &frame, &err)  -> Received::kFrame
#ifndef KELTO_SIM_SIM_BACKEND_H
#define KELTO_SIM_SIM_BACKEND_H

#include <cstdint>
#include <memory>
#include <string>

#include "can_backend.h"

namespace kelto::sim {

// Opens the simulated bus in `dir` (created on first use), with this
// process's session starting at startUs (microseconds since the epoch):
// frames that reached the bus before it are never handed over. Null with
// one line in *error when the bus cannot be opened.
std::unique_ptr<bus::CanBackend> openSimBackend(const std::string& dir, int64_t startUs,
                                                std::string* error);

// True when the simulated bus in `dir` opens and holds no device.
bool simBusIsEmpty(const std::string& dir);

}  // namespace kelto::sim

#endif

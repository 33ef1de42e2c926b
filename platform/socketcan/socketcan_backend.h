// A Linux CAN interface as a backend of the stand-in CAN library
// (KELTO_CAN_BUS=socketcan:IFACE), over the raw socket access of
// socketcan.h. It keeps the rules of every backend (can_backend.h); its
// update locks are per interface (lockInterfaceUpdates).
//
//   std::string err;
//   auto bus = openSocketCanBackend("can0", nowUs, &err);  // null: err is one line
//   bus->send({nowUs, 0x08073805, 0, {}}, &err);          // name query to device 5
//   bus->receive(0x08073805, ~0u, later, &frame, &err)    -> Received::kFrame
#ifndef KELTO_PLATFORM_SOCKETCAN_BACKEND_H
#define KELTO_PLATFORM_SOCKETCAN_BACKEND_H

#include <cstdint>
#include <memory>
#include <string>

#include "can_backend.h"

namespace kelto::socketcan {

// Opens the interface `iface`. The session starts now, when the socket is
// bound (startUs, microseconds since the epoch, is not needed); null with
// one line in *error when the interface cannot be used (openCanSocket).
std::unique_ptr<bus::CanBackend> openSocketCanBackend(const std::string& iface, int64_t startUs,
                                                      std::string* error);

}  // namespace kelto::socketcan

#endif

// The whole bus in one run: listen once for the devices' presence frames
// during the tool's window, then ask every device heard for its name,
// serial, versions and (motor tool) each setting, with the questions of all
// devices under way at once. A question left unanswered is null in its
// device's entry; the device stays listed.
//
//   listDevices(0) on a bus with lighting controller 3 "Front":
//   -> {"list":[{"bootloader":"1.0","firmware":"1.0","hardware":"1.0",
//       "health":{"frames":4,"per_second":20,"status":0},"id":3,"name":"Front",
//       "serial":"LB000003"}]}, 0
//   listDevices(0), nobody heard   -> {"error":"No devices found"}, 12
//   listDevices(7), 7 not heard    -> {"error":"ID not found on network"}, 10
#ifndef KELTO_COMMON_LISTING_H
#define KELTO_COMMON_LISTING_H

namespace kelto {

// Lists every device heard (IDs 0 to 63) when `onlyId` is 0, else the one
// device `onlyId` (the caller checked it to be 1..59). Prints one document
// and returns the exit status.
//
// "health" of a device: "frames", its presence frames heard in the window
// (the bus is polled every RECEIVE_PERIOD_MS, so at most one frame per poll
// counts); "per_second", the frames per second between the first and the
// newest frame heard, by their time stamps, rounded (a device heard once:
// one frame per window); "status", byte 0 of its newest presence frame (what
// `ID scan` of the motor tool reads). Waits: the window in polls of RECEIVE_PERIOD_MS, one
// NAME_READ_PAUSE_MS, then polls until every question is answered or has
// waited RECEIVE_TIMEOUT_MS: listWaitsMs (contract.h) bounds them all.
int listDevices(int onlyId);

}  // namespace kelto

#endif

// The faults `kelto_sim fault` puts on the simulated bus, as KEY=VALUE
// pairs, and what they change in the state (bus_format.h).
//
//   DeviceFault f;  parseDeviceFault({"silent_ms=300", "at=100"}, &f, &err) -> true
//   applyDeviceFault(device, f, now)
//     -> unplugged from now + 100 ms to now + 400 ms: no presence frame, no
//        answer, no frame taken; then back with its settings (not reset)
//   parseDeviceFault({"lose_presence=0.25"}, ...) -> a quarter of its presence
//        frames lost from now on, the same ones for every reader; 0 ends it
//   BusFaultEvent e;  parseBusFault({"bus_off=2", "at=50"}, now, &e, &err)
//   addBusFault(faults, e, now, &err) -> getCANStatus counts 2 more bus-offs from now + 50 ms
#ifndef KELTO_SIM_FAULTS_H
#define KELTO_SIM_FAULTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "bus_format.h"

namespace kelto::sim {

// Longest silence and latest start, in ms: a day.
constexpr int64_t kMaxFaultMs = 86400000;

// One device fault: silent_ms=N [at=MS], or lose_presence=P.
struct DeviceFault {
    bool silence = false;
    int64_t silentMs = 0;
    int64_t atMs = 0;
    bool lose = false;
    uint32_t losePresence = 0;  // per kLoseScale
};

// False with a message naming the pair when the pairs are no device fault
// (an unknown key, a bad number, at= without silent_ms=, nothing to do).
bool parseDeviceFault(const std::vector<std::string>& pairs, DeviceFault* out, std::string* error);

// Puts the fault on the device at bus time nowUs. A new silence replaces an
// earlier one.
void applyDeviceFault(Device& d, const DeviceFault& f, int64_t nowUs);

// bus_off=N tx_full=N rx_errors=N tx_errors=N (any of them, at least one)
// [at=MS]: counts added from bus time nowUs + MS on.
bool parseBusFault(const std::vector<std::string>& pairs, int64_t nowUs, BusFaultEvent* out,
                   std::string* error);

// Adds the event; when the table is full, the events whose time has come
// (at nowUs) are folded into one first. False when it is still full.
bool addBusFault(BusFaults& faults, const BusFaultEvent& event, int64_t nowUs, std::string* error);

// Makes `added` a second device at the ID of `first`: its presence frames
// half a period of `first` after first's.
void shareIdWith(Device& added, const Device& first);

}  // namespace kelto::sim

#endif

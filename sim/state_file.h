// Internal to sim/ (the simulated bus's own units; callers use sim_bus.h).
// The state file bus.state (layout in bus_format.h): creating it, checking
// what is read from it, keeping this process's cached copy current, and
// storing changes and flash pages.
//
//   createState(bus, &err);              // bus.state made whole under a temporary name
//   FileLock lock(bus, bus.stateFd, LOCK_EX, kStateLock);
//   if (!lockedAndLoaded(bus, lock, &err)) return false;  // bus.cache is current
//   bus.cache.header.slotCount = 1;  ...
//   storeState(bus, 0, &err);            // header (generation + 1), ring, slot 0: one pwritev
//   a file cut short -> err == "simulated bus state /tmp/bus/bus.state is corrupt
//                               (truncated file); run 'kelto_sim clear' to reset it"
//
// Every field read from the file is validated before it is used. Writers
// hold the state's exclusive lock and store the header first in the same
// write as the rest, so the generation in the header tells whether a cached
// copy is current.
#ifndef KELTO_SIM_STATE_FILE_H
#define KELTO_SIM_STATE_FILE_H

#include <string>
#include <vector>

#include "bus_lock.h"
#include "device_model.h"
#include "sim_bus.h"

namespace kelto::sim {

// "simulated bus state <path> is corrupt (<why>); run 'kelto_sim clear' to reset it".
std::string corruptError(const Bus& bus, const std::string& why);

// The header's magic, version, record size, slot count and ring index; on
// a bad one false with the field named in `why`.
bool validHeader(const StateHeader& h, std::string* why);

// The ring's frames and the slots [0, header.slotCount): times, identifiers,
// device fields, one device per (kind, ID); false with what is wrong in `why`.
bool validImage(const BusImage& image, std::string* why);

// Lock-free check that the cached copy is still the current state (one
// header read, one fstatat). False sends the caller to lockedAndLoaded,
// which reports what is wrong.
bool cacheCurrent(Bus& bus);

// The lock is held and the cached copy is current; false with a message
// when the lock could not be taken or the state is unreadable.
bool lockedAndLoaded(Bus& bus, const FileLock& lock, std::string* error);

// Creates bus.state when there is none, under the directory's lock; true
// when it exists afterwards (made here or by another process).
bool createState(Bus& bus, std::string* error);

// Writes a fresh state over a bus.state left all zeros or empty.
bool initialiseIfBlank(Bus& bus, std::string* error);

// Empties the state (no devices, no frames) whatever it held, a corrupt
// state included. The caller holds the state's exclusive lock. The new
// generation differs from the old one, so every cached copy is reloaded.
bool resetState(Bus& bus, std::string* error);

// Stores the cached header (its generation moved on), the frame store and
// the slots [0, lastSlot] (none: -1) in one write. The caller holds the
// state's exclusive lock. On failure the cached copy is dropped.
bool storeState(Bus& bus, int lastSlot, std::string* error);

// Stores what deliverFrame changed in the cached copy: flash pages, then
// the dirty slots, the replies (into the ring) and the header. The caller
// holds the state's exclusive lock.
bool storeEffects(Bus& bus, Effects& fx, std::string* error);

// Appends a frame a tool sent (`sender`: its process's backend) and the
// replies it caused (sender 0) to the frame log (sim_stream.h), and counts
// them in the cached header's log counts, which the caller then stores
// (storeState, or storeLogCounts when nothing else changed). The caller
// holds the state's exclusive lock with a current cache.
bool logFrames(Bus& bus, const FrameRec& sent, uint64_t sender,
               const std::vector<FrameRec>& replies, std::string* error);

// Stores the cached header's log count and bits alone (the caller holds the
// state's exclusive lock).
bool storeLogCounts(Bus& bus, std::string* error);

}  // namespace kelto::sim

#endif

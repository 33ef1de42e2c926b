// Internal to sim/ (the simulated bus's own units; callers use sim_bus.h).
// The trace of the bus, trace.log (and its older part trace.log.1): a
// candump log in time order. This unit also defines the trace functions of
// sim_bus.h (formatTraceLine, traceLine, streamTrace, clearTrace).
//
//   appendTraceLocked(bus, {1700000000123456, 0x08072405, 4, {0x00, 0xFF, 0, 0}});
//   -> trace.log gains "(1700000000.123456) sim 08072405#00FF0000\n"
//   then appendTraceLocked(bus, {1700000000000000, 0x08073805, 0, {}})
//   -> "(1700000000.123456) sim 08073805#\n": stamped with the later time before it
//
// A line that cannot be written is lost, not an error of the call: the
// first lost line of a process is reported on standard error.
#ifndef KELTO_SIM_TRACE_LOG_H
#define KELTO_SIM_TRACE_LOG_H

#include "sim_bus.h"

namespace kelto::sim {

// Appends the frame's line: opens the trace on first use, cuts off an
// unfinished last line, stamps the frame no earlier than the last line, and
// rotates the trace when the line would take it past kTraceMaxBytes. The
// caller holds the trace's lock (kTraceLock). A process that wrote the last
// line reads nothing: one fstat and one write.
void appendTrace(Bus& bus, const FrameRec& frame);

// appendTrace under the trace's lock, for a caller that does not hold it.
void appendTraceLocked(Bus& bus, const FrameRec& frame);

}  // namespace kelto::sim

#endif

// Streams and the bus's load on the simulated bus: what a stream of the
// stand-in CAN library (CANSessionMux.h, openStreamSession) and its
// getCANStatus read. Every process that opens the bus directory may stream.
//
// Where the frames come from. Presence frames are never stored: they follow
// from each device's schedule (device_model.h, presenceFramesIn), so a
// stream computes them for the stretch of bus time since its last read.
// Every other frame (a tool's, a device's reply or bootloader answer) is
// appended by busSend to the frame log in bus.state (bus_format.h: the
// last kLogSize frames, with the sender of a tool's frame), and a stream
// keeps its place in that log. A read merges both in time order.
//
//   StreamCursor c;
//   openStreamCursor(bus, 0x08072400, 0xFFFFFFC0, mySender, now, &c, &err);  // presence of all
//   lumabars std::vector<FrameRec> got;  uint64_t lost = 0; streamFrames(bus, c, now + 200000, 64,
//   &got, &lost, &err);
//   -> got: the frames in (now, now + 200 ms], oldest first (4 per lumabar at 50 ms)
//
// Time is passed in (bus time, kelto::nowUs()); nothing here reads a clock.
#ifndef KELTO_SIM_SIM_STREAM_H
#define KELTO_SIM_SIM_STREAM_H

#include <cstdint>
#include <string>
#include <vector>

#include "bus_format.h"
#include "sim_bus.h"

namespace kelto::sim {

// Where a stream stands: frames up to upToUs have been handed over, log
// records below logNext have been looked at, and `future` holds the log's
// records of frames not yet due (a reply's bus time is its device's latency
// after the query) that matched.
struct StreamCursor {
    uint32_t id = 0;
    uint32_t mask = 0;
    uint64_t sender = 0;  // frames of this sender (the stream's own process) are left out
    int64_t upToUs = 0;
    uint64_t logNext = 0;
    uint64_t epoch = 0;
    std::vector<LogRec> future;
};

// Starts a stream of the frames matching id under mask that reach the bus
// after nowUs; frames of `sender` are left out. Replies already queued
// for a time after nowUs count as reaching it after.
bool openStreamCursor(Bus& bus, uint32_t id, uint32_t mask, uint64_t sender, int64_t nowUs,
                      StreamCursor* cursor, std::string* error);

// The stream's frames that reached the bus in (cursor.upToUs, nowUs],
// oldest first: the newest `keep` of them are appended to *out, and *lost
// grows by the number of the others (and by the log's records that were
// overwritten before the stream looked at them, whatever their identifier).
// Frames of one bus time keep the order of the log, presence frames after.
bool streamFrames(Bus& bus, StreamCursor& cursor, int64_t nowUs, size_t keep,
                  std::vector<FrameRec>* out, uint64_t* lost, std::string* error);

// The bus's load since the previous call of a process (LoadCursor): the
// bits (canFrameBits) of the frames it carried and the span they fell in.
// The first call covers the second before nowUs; later ones the time since
// the previous call. Logged frames count when they are logged (a reply its
// latency before its bus time); presence frames at their bus time.
struct LoadCursor {
    bool started = false;
    int64_t upToUs = 0;
    uint64_t logCount = 0;
    uint64_t logBits = 0;
    uint64_t epoch = 0;
};
constexpr int64_t kFirstLoadSpanUs = 1000000;
bool busLoad(Bus& bus, LoadCursor& cursor, int64_t nowUs, int64_t* bits, int64_t* spanUs,
             std::string* error);

// The bus's error counters at nowUs (BusCounter order): the counts of
// `kelto_sim fault bus` whose time has come, each at most 2^32 - 1.
void busCounters(const BusFaults& faults, int64_t nowUs, uint32_t out[kBusCounterCount]);

}  // namespace kelto::sim

#endif

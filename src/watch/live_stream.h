// The live bus through the CAN library's stream calls (CANSessionMux.h):
// every frame (identifier 0, mask 0), the library's bus figures, and the
// time of the bus from the frames' own stamps.
//
//   StreamTime time(nowUs());                 // the watch starts
//   time.frameUs(stampMs, nowUs())            // a frame's time since the start
//   time.nowUs(nowUs())                       // "bus now": the newest stamp + local time since it
//   was read
#ifndef KELTO_WATCH_LIVE_STREAM_H
#define KELTO_WATCH_LIVE_STREAM_H

#include <cstdint>
#include <optional>

#include "CANSessionMux.h"
#include "bus_counts.h"

namespace watch {

// Unwraps the library's uint32 millisecond stamps into a count that goes on
// past 2^32: each stamp is taken as the nearest value to the one before it
// (a step forward below 2^31 ms, or back up to 2^31 ms).
class StampUnwrap {
  public:
    int64_t unwrap(uint32_t stampMs);

  private:
    bool started_ = false;
    uint32_t last_ = 0;
    int64_t value_ = 0;
};

// The bus's time in microseconds since the watch started. The stamps run on
// the library's clock; the first frame ties it to the start: its stamp minus
// the local time that passed from the start until it was read. Local times
// are from the clock seam (kelto::nowUs), passed in.
class StreamTime {
  public:
    explicit StreamTime(int64_t startLocalUs) : startLocalUs_(startLocalUs) {}

    // The time of a frame stamped `stampMs`, read at local time `localUs`.
    int64_t frameUs(uint32_t stampMs, int64_t localUs);

    // The bus's time now: the newest frame's time plus the local time since
    // it was read; before any frame, the local time since the start.
    int64_t nowUs(int64_t localUs) const;

  private:
    int64_t startLocalUs_;
    StampUnwrap unwrap_;
    bool tied_ = false;
    int64_t originUs_ = 0;      // stamp time (us) of the watch's start
    int64_t newestUs_ = 0;      // the newest frame's time since the start
    int64_t newestReadUs_ = 0;  // the local time it was read
};

// The library's cumulative bus counters at one moment.
struct CanStatus {
    float busShare = 0;  // 0 to 1, since the previous call
    uint32_t busOff = 0, txFull = 0, rxErrors = 0, txErrors = 0;
};

// Calls getCANStatus; its status (0 when the figures are good).
int32_t readCanStatus(CanStatus* out);

// The counts between two readings of the cumulative counters (each wraps at 2^32).
BusCounts countsBetween(const CanStatus& before, const CanStatus& after);

class LiveStream {
  public:
    // Up to this many frames wait in the library between two polls.
    static constexpr uint32_t QUEUE_FRAMES = 8192;
    // Frames moved per read call.
    static constexpr uint32_t READ_BATCH = 256;

    LiveStream() = default;
    ~LiveStream();
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    // Opens a stream of every frame; the library's status (0: open).
    int32_t open();

    // Up to READ_BATCH waiting frames into `out`; their count (0 on a
    // failed read: *status says why).
    uint32_t read(tCANStreamMessage* out, int32_t* status);

    // The frames the library dropped from this stream because it was full,
    // where the library tells (the stand-in's extra call), else nothing.
    std::optional<uint64_t> dropped() const;

  private:
    bool open_ = false;
    uint32_t handle_ = 0;
};

}  // namespace watch

#endif

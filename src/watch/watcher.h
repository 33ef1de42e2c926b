// The analysis: every presence frame of both kinds, in time order, in; the
// events of events.h out, each as it happens on the bus's time. Knows
// nothing of where frames come from (a live stream or a log) or of clocks:
// all times are microseconds since the watch started, passed in.
//
//   Watcher w(sink, BusFrom::FRAMES);
//   w.frame(f)  for each frame, in time order (calls advance(f.timeUs) first)
//   w.advance(nowUs)   the bus's time went on: devices silent too long are lost
//   w.finish(endUs)    the summary
//
// A device's period is the median of the intervals between its first
// PERIOD_SAMPLES + 1 frames ("seen" then); from then on it is lost when no
// frame of its came for more than WATCH_LOST_PERIODS periods.
#ifndef KELTO_WATCH_WATCHER_H
#define KELTO_WATCH_WATCHER_H

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bus_counts.h"
#include "contract.h"
#include "events.h"
#include "presence_kinds.h"
#include "shared_id.h"
#include "watch_frame.h"

namespace watch {

constexpr int PERIOD_SAMPLES = 4;

// Where the bus lines' figures come from: the frames themselves (a log:
// bits per window, error frames), or busStatus calls (the CAN library's
// counters, live).
enum class BusFrom { FRAMES, STATUS };

class Watcher {
  public:
    Watcher(EventSink sink, BusFrom busFrom);

    // The bus's time is now `nowUs`: reports (in time order) every device
    // whose silence passed its threshold before nowUs and, with
    // BusFrom::FRAMES, every bus line whose window ended at or before nowUs.
    void advance(int64_t nowUs);

    // A frame at frame.timeUs (not before the previous one): advance, then
    // the frame: presence frames update their device, every frame counts
    // toward the bus line (BusFrom::FRAMES).
    void frame(const WatchFrame& frame);

    // A bus line at nowUs from the library's figures (BusFrom::STATUS):
    // `utilizationShare` 0 to 1 over the window, counts since the last line.
    void busStatus(int64_t nowUs, double utilizationShare, const BusCounts& counts);

    // The summary at endUs (advance(endUs) first); `droppedFrames` is the
    // stream's count of frames it dropped, when known.
    void finish(int64_t endUs, std::optional<uint64_t> droppedFrames = std::nullopt);

    bool heardAny() const;
    // A dropout happened (or one is ongoing) or the bus counted an error.
    bool trouble() const;

  private:
    struct Dropout {
        int64_t startUs;  // the device's last frame before the silence
        int64_t gapUs;    // to its first frame after
    };
    struct Device {
        bool heard = false;
        int64_t firstUs = 0;
        int64_t lastUs = 0;
        uint64_t frames = 0;
        int64_t periodUs = 0;  // 0 until learned
        int64_t samples[PERIOD_SAMPLES] = {};
        int sampleCount = 0;
        bool lost = false;
        int status = -1;  // byte PRESENCE_STATUS_BYTE of the last frame, -1 before one
        int64_t longestGapUs = 0;
        std::vector<Dropout> dropouts;
        SharedIdDetector shared;
        bool sharedReported = false;
    };

    int64_t thresholdUs(const Device& d) const;
    void presence(Device& d, int kind, int id, const WatchFrame& frame);
    void learn(Device& d, int kind, int id, int64_t intervalUs, int64_t tUs);
    void busLine(int64_t tUs, double share, const BusCounts& counts);
    // `count` bus lines' time without a frame, counted but not printed.
    void quietLines(int64_t count);
    void emit(std::vector<std::pair<int64_t, Json>>& events);

    EventSink sink_;
    BusFrom busFrom_;
    Device devices_[KIND_COUNT][kelto::BUS_IDS];
    // No device can be lost before this time (a lower bound of every
    // watched device's threshold moment): advance looks only past it.
    int64_t nextLossUs_ = INT64_MAX;
    bool anyLost_ = false;
    // The bus window (BusFrom::FRAMES): it ends at windowEndUs_.
    int64_t windowEndUs_;
    int64_t windowBits_ = 0;
    BusCounts windowCounts_;
    // Over the whole watch.
    BusCounts totals_;
    int64_t busLines_ = 0;
    double utilMin_ = 0, utilMax_ = 0, utilSum_ = 0, utilLast_ = 0;
    int64_t lastLineUs_ = 0;
};

}  // namespace watch

#endif

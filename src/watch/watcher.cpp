/*
 * Turns time-ordered frames into events and a closing summary. frame() first advances the bus
 * time, then updates the per-device state indexed by kind and id. A device learns its period from
 * its first intervals; after that, advance() marks it lost once its silence passes
 * WATCH_LOST_PERIODS periods, and its next frame reports it back. With BusFrom::FRAMES, advance
 * also closes fixed BUS_LINE_US windows, turning counted bits and error counts into bus lines;
 * with BusFrom::STATUS the caller supplies those through busStatus. Events found in one advance
 * are sorted by their own times before going to the sink.
 */
#include "watcher.h"

#include <algorithm>
#include <cmath>

#include "frame_bits.h"

namespace watch {

namespace {
constexpr int64_t BUS_LINE_US = int64_t{kelto::WATCH_BUS_LINE_MS} * 1000;
// A stretch of more than this many bus lines' time without a frame (a bus
// switched off, or a log whose clock was set forward by hours) gets one line
// for its first second; the rest count in the summary as empty seconds but
// print nothing, so that a clock step cannot make millions of lines.
constexpr int64_t QUIET_BUS_LINES = 60;
}  // namespace

// The first window runs from 0 to one bus line, because all times count from the watch's start.
Watcher::Watcher(EventSink sink, BusFrom busFrom)
    : sink_(std::move(sink)), busFrom_(busFrom), windowEndUs_(BUS_LINE_US) {}

// The allowed silence: were WATCH_LOST_PERIODS 5, a 20 ms period would give 100 ms.
int64_t Watcher::thresholdUs(const Device& d) const {
    return d.periodUs * kelto::WATCH_LOST_PERIODS;
}

// stable_sort keeps events with equal times in the order found, so a loss stays ahead of a bus
// line at the same moment.
void Watcher::emit(std::vector<std::pair<int64_t, Json>>& events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& e : events) sink_(e.second);
}

void Watcher::advance(int64_t nowUs) {
    std::vector<std::pair<int64_t, Json>> events;
    // nextLossUs_ lets most calls skip the scan of every device. The scan resets it to the
    // earliest deadline still ahead; lost devices and devices without a period stay out of it
    // until presence() brings them back.
    if (nowUs > nextLossUs_) {
        int64_t next = INT64_MAX;
        for (int kind = 0; kind < KIND_COUNT; ++kind) {
            for (int id = 0; id < kelto::BUS_IDS; ++id) {
                Device& d = devices_[kind][id];
                if (!d.heard || d.periodUs == 0 || d.lost) continue;
                // A loss is stamped at its deadline, not at nowUs, so its time does not depend on
                // how often advance runs. A last frame at 1.00 s with a 100 ms threshold, advanced
                // at 1.30 s, gives a loss at 1.10 s.
                const int64_t deadline = d.lastUs + thresholdUs(d);
                // A frame due exactly at the deadline still counts as on time.
                if (deadline >= nowUs) {
                    next = std::min(next, deadline);
                    continue;
                }
                d.lost = anyLost_ = true;
                Json lost = deviceEvent("lost", deadline, kind, id);
                lost["last_t"] = secondsOf(d.lastUs);
                events.emplace_back(deadline, std::move(lost));
            }
        }
        nextLossUs_ = next;
    }
    if (busFrom_ == BusFrom::FRAMES) {
        // Closes each window that ended at or before nowUs. Windows after the first in one call
        // are empty, because any frame in them would have come through frame() in between.
        while (windowEndUs_ <= nowUs) {
            busLine(windowEndUs_, kelto::busShare(windowBits_, BUS_LINE_US), windowCounts_);
            events.emplace_back(windowEndUs_, busEvent(windowEndUs_, utilLast_, windowCounts_));
            windowBits_ = 0;
            windowCounts_ = BusCounts{};
            windowEndUs_ += BUS_LINE_US;
            if (windowEndUs_ > nowUs) break;
            // Counts the empty windows ending at or before nowUs: an end of 2.0 s, nowUs of 2.45 s
            // and 0.2 s lines give 3 (2.0, 2.2 and 2.4 s).
            const int64_t quiet = (nowUs - windowEndUs_) / BUS_LINE_US + 1;  // all empty
            if (quiet > QUIET_BUS_LINES) {
                // Past the limit the empty windows are only counted, and the window end jumps past
                // nowUs, which ends the loop.
                quietLines(quiet);
                windowEndUs_ += quiet * BUS_LINE_US;
            }
        }
    }
    emit(events);
}

// Advancing first reports the losses and windows that ended before this frame ahead of it. A frame
// exactly at a window's end counts in the next window.
void Watcher::frame(const WatchFrame& frame) {
    advance(frame.timeUs);
    if (busFrom_ == BusFrom::FRAMES) {
        // Every frame counts toward the bus load and errors, not only presence frames.
        windowBits_ += frameBits(frame);
        windowCounts_ += errorCounts(frame);
    }
    const DeviceKey key = presenceDevice(frame.canId);
    if (key.kind != NONE) presence(devices_[key.kind][key.id], key.kind, key.id, frame);
}

void Watcher::presence(Device& d, int kind, int id, const WatchFrame& frame) {
    const int64_t t = frame.timeUs;
    if (!d.heard) {
        d.heard = true;
        d.firstUs = d.lastUs = t;
    } else {
        // The gap to this device's previous frame feeds its longest gap, the period samples and
        // the shared-id check.
        const int64_t gap = t - d.lastUs;
        d.longestGapUs = std::max(d.longestGapUs, gap);
        // A lost device's return is reported on its first frame back, with the whole silence kept
        // as a dropout.
        if (d.lost) {
            Json back = deviceEvent("back", t, kind, id);
            back["gap_ms"] = msOf(gap);
            sink_(back);
            d.dropouts.push_back({d.lastUs, gap});
            d.lost = false;
        }
        if (d.periodUs == 0) learn(d, kind, id, gap, t);
        // The shared-id event is reported at most once per device.
        if (!d.sharedReported && d.shared.add(gap)) {
            d.sharedReported = true;
            Json shared = deviceEvent("shared_id", t, kind, id);
            shared["period_ms"] = msOf(d.shared.pairPeriodUs());
            sink_(shared);
        }
        d.lastUs = t;
    }
    ++d.frames;
    // Re-arms the loss scan for this device. Here nextLossUs_ only moves earlier, so it stays a
    // lower bound of every deadline.
    if (d.periodUs > 0) nextLossUs_ = std::min(nextLossUs_, d.lastUs + thresholdUs(d));
    // Only frames long enough to hold the status byte are checked. The first such frame sets the
    // baseline without an event, because status starts at -1.
    if (frame.len > kelto::PRESENCE_STATUS_BYTE) {
        const int status = frame.data[kelto::PRESENCE_STATUS_BYTE];
        if (d.status >= 0 && status != d.status) {
            Json change = deviceEvent("status", t, kind, id);
            change["old"] = d.status;
            change["new"] = status;
            sink_(change);
        }
        d.status = status;
    }
}

void Watcher::learn(Device& d, int kind, int id, int64_t intervalUs, int64_t tUs) {
    if (intervalUs <= 0) return;  // two frames at one time stamp say nothing of the period
    // Samples are taken only while periodUs is 0, and the period is set when the last slot fills,
    // so sampleCount never passes PERIOD_SAMPLES.
    d.samples[d.sampleCount++] = intervalUs;
    if (d.sampleCount < PERIOD_SAMPLES) return;
    int64_t sorted[PERIOD_SAMPLES];
    std::copy(d.samples, d.samples + PERIOD_SAMPLES, sorted);
    std::sort(sorted, sorted + PERIOD_SAMPLES);
    // The median is the mean of the two middle values: intervals of 20, 21, 19 and 40 ms sort to
    // 19, 20, 21, 40 and give 20 500 µs.
    d.periodUs = (sorted[(PERIOD_SAMPLES - 1) / 2] + sorted[PERIOD_SAMPLES / 2]) / 2;
    Json seen = deviceEvent("seen", tUs, kind, id);
    seen["period_ms"] = msOf(d.periodUs);
    sink_(seen);
}

void Watcher::busLine(int64_t tUs, double share, const BusCounts& counts) {
    utilLast_ = percentOf(share);
    // The first line sets min and max outright, so the zero starting values never count.
    utilMin_ = busLines_ == 0 ? utilLast_ : std::min(utilMin_, utilLast_);
    utilMax_ = busLines_ == 0 ? utilLast_ : std::max(utilMax_, utilLast_);
    utilSum_ += utilLast_;
    ++busLines_;
    totals_ += counts;
    lastLineUs_ = tUs;
}

// Quiet lines count in busLines_, which lowers the mean, and they set the minimum to 0. They add
// nothing to the sum or the totals, and the maximum keeps its value (0 if no line came before).
void Watcher::quietLines(int64_t count) {
    utilLast_ = 0;
    utilMin_ = 0;
    utilMax_ = busLines_ == 0 ? 0 : utilMax_;
    busLines_ += count;
}

void Watcher::busStatus(int64_t nowUs, double utilizationShare, const BusCounts& counts) {
    busLine(nowUs, utilizationShare, counts);
    sink_(busEvent(nowUs, utilLast_, counts));
}

void Watcher::finish(int64_t endUs, std::optional<uint64_t> droppedFrames) {
    advance(endUs);
    if (busFrom_ == BusFrom::FRAMES) {
        // The window still open: its counts go to the totals, and its load
        // is the figure when the watch was shorter than one bus line.
        const int64_t openUs = endUs - (windowEndUs_ - BUS_LINE_US);
        // Only a watch with no closed line takes its load from the partial window, so min, max and
        // mean come from whole windows; otherwise only the window's counts are kept.
        if (busLines_ == 0 && openUs > 0)
            busLine(endUs, kelto::busShare(windowBits_, openUs), windowCounts_);
        else
            totals_ += windowCounts_;
        windowCounts_ = BusCounts{};
    }
    Json devices = Json::array();
    for (int kind = 0; kind < KIND_COUNT; ++kind) {
        for (int id = 0; id < kelto::BUS_IDS; ++id) {
            const Device& d = devices_[kind][id];
            if (!d.heard) continue;
            Json dropouts = Json::array();
            for (const Dropout& o : d.dropouts)
                dropouts.push_back({{"t", secondsOf(o.startUs)}, {"ms", msOf(o.gapUs)}});
            int64_t longest = d.longestGapUs;
            // A device still lost at the end gets an ongoing dropout up to endUs, which also
            // counts toward its longest gap.
            if (d.lost) {
                dropouts.push_back({{"t", secondsOf(d.lastUs)},
                                    {"ms", msOf(endUs - d.lastUs)},
                                    {"ongoing", true}});
                longest = std::max(longest, endUs - d.lastUs);
            }
            // Frames expected at the learned period, counting the first one: first frame at 0, end
            // at 1.0 s and a 20 ms period give 51. Without a period, the count heard is used.
            const int64_t expected = d.periodUs > 0 ? (endUs - d.firstUs) / d.periodUs + 1
                                                    : static_cast<int64_t>(d.frames);
            devices.push_back({{"kind", kindWord(kind)},
                               {"id", id},
                               {"frames", d.frames},
                               {"expected", expected},
                               {"longest_gap_ms", msOf(longest)},
                               {"dropouts", std::move(dropouts)}});
        }
    }
    // The mean is rounded to one decimal.
    const double mean = busLines_ > 0 ? std::round(utilSum_ / busLines_ * 10.0) / 10.0 : 0.0;
    Json bus{{"utilization", {{"min", utilMin_}, {"mean", mean}, {"max", utilMax_}}}};
    putCounts(bus, totals_);
    Json summary{{"event", "summary"},
                 {"t", secondsOf(endUs)},
                 {"devices", std::move(devices)},
                 {"bus", std::move(bus)}};
    if (droppedFrames) summary["dropped_frames"] = *droppedFrames;
    sink_(summary);
}

bool Watcher::heardAny() const {
    for (const auto& kind : devices_)
        for (const Device& d : kind)
            if (d.heard) return true;
    return false;
}

bool Watcher::trouble() const {
    // anyLost_ is never cleared, so a device that came back still counts as trouble.
    return anyLost_ || totals_.any();
}

}  // namespace watch

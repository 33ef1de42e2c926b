// Frames and an event recorder for the analysis tests.
#ifndef KELTO_TESTS_WATCH_FIXTURE_H
#define KELTO_TESTS_WATCH_FIXTURE_H

#include <algorithm>
#include <string>
#include <vector>

#include "presence_kinds.h"
#include "watch_frame.h"
#include "watcher.h"

namespace watch {

// The presence frame of a device at tUs with its status byte.
inline WatchFrame presenceFrame(int kind, int id, int64_t tUs, uint8_t status = 0) {
    WatchFrame f;
    f.timeUs = tUs;
    f.canId = (presenceEntry(kind) | static_cast<uint32_t>(id)) | CAN_EFF_FLAG;
    f.len = 1;
    f.data[0] = status;
    return f;
}

// A device's frames every periodUs from fromUs while before toUs.
inline std::vector<WatchFrame> every(int kind, int id, int64_t periodUs, int64_t fromUs,
                                     int64_t toUs) {
    std::vector<WatchFrame> frames;
    for (int64_t t = fromUs; t < toUs; t += periodUs) frames.push_back(presenceFrame(kind, id, t));
    return frames;
}

inline std::vector<WatchFrame> merged(std::vector<std::vector<WatchFrame>> parts) {
    std::vector<WatchFrame> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const WatchFrame& a, const WatchFrame& b) { return a.timeUs < b.timeUs; });
    return all;
}

// A watcher whose events are kept in order.
struct Recorder {
    explicit Recorder(BusFrom from = BusFrom::FRAMES)
        : watcher([this](const Json& j) { events.push_back(j); }, from) {}

    void feed(const std::vector<WatchFrame>& frames) {
        for (const WatchFrame& f : frames) watcher.frame(f);
    }
    std::vector<Json> of(const std::string& event) const {
        std::vector<Json> found;
        for (const Json& e : events)
            if (e["event"] == event) found.push_back(e);
        return found;
    }
    std::vector<Json> events;
    Watcher watcher;
};

}  // namespace watch

#endif

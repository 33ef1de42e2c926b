// kelto_watch's output: one compact JSON object per line, its kind in
// "event", every time "t" in seconds since the watch started (3 decimals),
// durations in whole milliseconds, keys in ascending order (nlohmann-json's
// order, as the tools print theirs).
//
//   {"event":"lost","id":5,"kind":"torvexc","last_t":2.05,"t":2.2}
//   {"bus_off":0,"event":"bus","rx_errors":0,"t":3.0,"tx_errors":0,"tx_full":0,"utilization":17.7}
#ifndef KELTO_WATCH_EVENTS_H
#define KELTO_WATCH_EVENTS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "bus_counts.h"

namespace watch {

using Json = nlohmann::json;

// Where events go: a line on standard output in the program, a list in tests.
using EventSink = std::function<void(const Json&)>;

// Seconds with 3 decimals, and whole milliseconds, of a time in microseconds.
double secondsOf(int64_t us);
int64_t msOf(int64_t us);

// A percentage with one decimal of a share (0 to 1).
double percentOf(double share);

// The device members every device event carries: "kind", "id".
Json deviceEvent(const char* event, int64_t tUs, int kind, int id);

// The bus line: "utilization" in percent and the counts.
Json busEvent(int64_t tUs, double utilizationPercent, const BusCounts& counts);

// The counts as members of `json` ("bus_off", "tx_full", "rx_errors", "tx_errors").
void putCounts(Json& json, const BusCounts& counts);

// Writes `json` and a line end to `out` and flushes (bytes that are not
// UTF-8 become U+FFFD).
void writeLine(std::FILE* out, const Json& json);

}  // namespace watch

#endif

/*
 * Turns watch results into JSON objects and writes each as one flushed line: microsecond times
 * become rounded seconds or milliseconds, device events carry the kind's word and ID, and bus
 * events carry the utilization plus the counts that putCounts adds.
 */
#include "events.h"

#include <cmath>
#include <string>

#include "presence_kinds.h"

namespace watch {

double secondsOf(int64_t us) {
    // Rounds to whole milliseconds before dividing: 2049600 us -> round(2049.6) = 2050 -> 2.05 s.
    return std::round(static_cast<double>(us) / 1000.0) / 1000.0;
}

int64_t msOf(int64_t us) {
    // Rounds halves away from zero on both signs: 1500 -> 2 and -1500 -> -2, where plain integer
    // division would truncate toward zero.
    return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
}

double percentOf(double share) {
    return std::round(share * 1000.0) / 10.0;
}

Json deviceEvent(const char* event, int64_t tUs, int kind, int id) {
    return Json{{"event", event}, {"t", secondsOf(tUs)}, {"kind", kindWord(kind)}, {"id", id}};
}

void putCounts(Json& json, const BusCounts& counts) {
    json["bus_off"] = counts.busOff;
    json["tx_full"] = counts.txFull;
    json["rx_errors"] = counts.rxErrors;
    json["tx_errors"] = counts.txErrors;
}

Json busEvent(int64_t tUs, double utilizationPercent, const BusCounts& counts) {
    Json json{{"event", "bus"}, {"t", secondsOf(tUs)}, {"utilization", utilizationPercent}};
    putCounts(json, counts);
    return json;
}

void writeLine(std::FILE* out, const Json& json) {
    // An indent of -1 keeps the whole object on one line.
    std::string line = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace watch

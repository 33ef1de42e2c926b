/*
 * Formats a system_clock time as UTC text; utcNow only fixes the clock and the millisecond form.
 */
#include "base/utc_time.h"

#include <cstdio>
#include <ctime>

namespace kelto::web {

std::string utcText(std::chrono::system_clock::time_point t, UtcDigits digits) {
    using std::chrono::milliseconds;
    const long long ms = std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
    // ms % 1000 is negative before 1970, so 1000 is added and % taken again: -1 ms gives rest 999
    // and seconds -1.
    const long long rest = ((ms % 1000) + 1000) % 1000;  // of a time before 1970 too
    const time_t seconds = static_cast<time_t>((ms - rest) / 1000);
    tm parts{};
    // gmtime_r fills the caller's tm, so threads formatting at once share no static buffer.
    gmtime_r(&seconds, &parts);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    if (digits == UtcDigits::Milliseconds)
        std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(rest));
    else
        std::snprintf(text + n, sizeof text - n, "Z");
    return text;
}

std::string utcNow() {
    return utcText(std::chrono::system_clock::now(), UtcDigits::Milliseconds);
}

}  // namespace kelto::web

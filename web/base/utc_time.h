// Wall-clock times as UTC text, one format for every file and document that
// holds a time: job files and documents to the millisecond, a backup to the
// second.
//
//   using std::chrono::system_clock;
//   utcText(system_clock::from_time_t(1797150600), UtcDigits::Seconds)
//     -> "2026-12-13T08:30:00Z"
//   utcText(system_clock::from_time_t(1797150600) + 123ms, UtcDigits::Milliseconds)
//     -> "2026-12-13T08:30:00.123Z"
//   utcNow() -> "2026-01-31T12:34:56.789Z" (now, to the millisecond)
#ifndef KELTO_WEB_BASE_UTC_TIME_H
#define KELTO_WEB_BASE_UTC_TIME_H

#include <chrono>
#include <string>

namespace kelto::web {

// How much of the second the text shows.
enum class UtcDigits { Seconds, Milliseconds };

// `t` as "YYYY-MM-DDTHH:MM:SS[.mmm]Z"; a fraction is cut, not rounded.
std::string utcText(std::chrono::system_clock::time_point t, UtcDigits digits);

// The time now, to the millisecond.
std::string utcNow();

}  // namespace kelto::web

#endif

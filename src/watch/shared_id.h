// Two devices answering at one ID: their presence frames interleave in two
// phases, so the intervals between the ID's frames alternate short and long
// while each short + long pair adds up to the devices' period.
//
// The detector looks at the last SHARED_WINDOW intervals: it reports when
// every interval of one parity is shorter than every interval of the other,
// the pairs' sums stay within SHARED_SUM_SPREAD of their mean, and the
// classes' means differ by at least SHARED_MIN_SPLIT of that sum. One device
// (at any period, with jitter) has no such split; two devices exactly half a
// period apart look like one device at half the period and are not told
// apart. A gap (a dropout) breaks the steady sums, so it is not mistaken.
//
//   intervals 17,33,17,33,17,33,17,33 (two devices at 50 ms, a third apart) -> shared
//   intervals 25,25,24,26,25,25,26,24 (one device at 25 ms)                 -> not
#ifndef KELTO_WATCH_SHARED_ID_H
#define KELTO_WATCH_SHARED_ID_H

#include <cstdint>

namespace watch {

constexpr int SHARED_WINDOW = 8;            // intervals looked at (4 pairs)
constexpr double SHARED_SUM_SPREAD = 0.10;  // each pair sum within 10 % of their mean
constexpr double SHARED_MIN_SPLIT = 0.20;   // long mean - short mean >= 20 % of the sum

class SharedIdDetector {
  public:
    // Adds the interval (microseconds) between two frames of the ID; true
    // when the last SHARED_WINDOW intervals show two interleaved phases.
    bool add(int64_t intervalUs);

    // The mean pair sum of the last window that showed two phases: the
    // devices' own period (microseconds).
    int64_t pairPeriodUs() const { return pairUs_; }

  private:
    int64_t intervals_[SHARED_WINDOW] = {};
    int count_ = 0;  // intervals added, capped at SHARED_WINDOW
    int next_ = 0;   // where the next interval goes
    int64_t pairUs_ = 0;
};

}  // namespace watch

#endif

/*
 * Keeps the last SHARED_WINDOW intervals of one ID in a ring. Once the ring is full, every added
 * interval tests the window, oldest first, for two interleaved phases.
 */
#include "shared_id.h"

#include <algorithm>

namespace watch {

bool SharedIdDetector::add(int64_t intervalUs) {
    intervals_[next_] = intervalUs;
    next_ = (next_ + 1) % SHARED_WINDOW;
    if (count_ < SHARED_WINDOW) ++count_;
    if (count_ < SHARED_WINDOW) return false;
    // In arrival order: the oldest interval sits at next_.
    int64_t at[SHARED_WINDOW];
    for (int i = 0; i < SHARED_WINDOW; ++i) at[i] = intervals_[(next_ + i) % SHARED_WINDOW];
    // Index parity splits the window into two classes: even and odd positions in arrival order.
    int64_t minOf[2] = {INT64_MAX, INT64_MAX}, maxOf[2] = {0, 0}, sumOf[2] = {0, 0};
    for (int i = 0; i < SHARED_WINDOW; ++i) {
        minOf[i % 2] = std::min(minOf[i % 2], at[i]);
        maxOf[i % 2] = std::max(maxOf[i % 2], at[i]);
        sumOf[i % 2] += at[i];
    }
    const int shortOne = sumOf[0] <= sumOf[1] ? 0 : 1;
    // The short class must lie wholly below the long one and be positive: for 17,33,... the short
    // maximum of 17 is below the long minimum of 33.
    if (maxOf[shortOne] >= minOf[1 - shortOne] || minOf[shortOne] <= 0) return false;
    constexpr int PAIRS = SHARED_WINDOW / 2;
    const double meanSum = static_cast<double>(sumOf[0] + sumOf[1]) / PAIRS;
    for (int p = 0; p < PAIRS; ++p) {
        const double pairSum = static_cast<double>(at[2 * p] + at[2 * p + 1]);
        if (pairSum < meanSum * (1 - SHARED_SUM_SPREAD) ||
            pairSum > meanSum * (1 + SHARED_SUM_SPREAD))
            return false;
    }
    // For 17,33 repeated: class sums 68 and 132 over 4 pairs give meanSum 50 and split 16, which
    // is at least 0.2 × 50 = 10, so shared.
    const double split = static_cast<double>(sumOf[1 - shortOne] - sumOf[shortOne]) / PAIRS;
    if (split < SHARED_MIN_SPLIT * meanSum) return false;
    pairUs_ = static_cast<int64_t>(meanSum + 0.5);
    return true;
}

}  // namespace watch

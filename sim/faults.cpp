/*
 * Parses and applies simulated faults: device faults (a silence window and a share of lost
 * presence frames) and bus faults (amounts added to the bus counters at a set time).
 * parseDeviceFault and parseBusFault check every KEY=VALUE pair first and write their output only
 * when all pairs pass. applyDeviceFault writes a DeviceFault onto a device, and addBusFault
 * appends one event to the bus's fixed array. shareIdWith sets an added device's schedule against
 * the device it shares an identifier with.
 */
#include "faults.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kelto::sim {

namespace {

constexpr int64_t kUsPerMs = 1000;

bool splitPair(const std::string& pair, std::string* key, std::string* value, std::string* error) {
    const size_t eq = pair.find('=');
    // A pair with no key ("=5") is refused here; an empty value passes and is refused by the
    // number parsers.
    if (eq == std::string::npos || eq == 0) {
        *error = "expected KEY=VALUE, got \"" + pair + "\"";
        return false;
    }
    *key = pair.substr(0, eq);
    *value = pair.substr(eq + 1);
    return true;
}

// A whole number in [0, max]; false with a message naming the key.
bool wholeNumber(const std::string& key, const std::string& value, int64_t max, int64_t* out,
                 std::string* error) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    // strtoll accepts a leading sign, so signs are refused by hand; errno catches values beyond
    // long long, and the empty check is needed because strtoll of "" returns 0 with end at the
    // terminator.
    if (value.empty() || value[0] == '-' || value[0] == '+' || *end != '\0' || errno != 0 ||
        n > max) {
        *error = "bad value \"" + value + "\" for " + key + "; use 0 to " + std::to_string(max);
        return false;
    }
    *out = n;
    return true;
}

// A share in [0, 1], to kLoseScale.
bool share(const std::string& key, const std::string& value, uint32_t* out, std::string* error) {
    char* end = nullptr;
    const double p = std::strtod(value.c_str(), &end);
    // The negated range test also refuses NaN, since every comparison with NaN is false.
    if (value.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0)) {
        *error = "bad value \"" + value + "\" for " + key + "; use a share from 0 to 1";
        return false;
    }
    *out = static_cast<uint32_t>(std::lround(p * kLoseScale));
    return true;
}

}  // namespace

bool parseDeviceFault(const std::vector<std::string>& pairs, DeviceFault* out, std::string* error) {
    DeviceFault f;
    // at= is only noted here and checked after the loop, so pairs may come in any order; a
    // repeated key keeps its last value.
    bool at = false;
    for (const std::string& pair : pairs) {
        std::string key, value;
        if (!splitPair(pair, &key, &value, error)) return false;
        if (key == "silent_ms") {
            f.silence = true;
            if (!wholeNumber(key, value, kMaxFaultMs, &f.silentMs, error)) return false;
        } else if (key == "at") {
            at = true;
            if (!wholeNumber(key, value, kMaxFaultMs, &f.atMs, error)) return false;
        } else if (key == "lose_presence") {
            f.lose = true;
            if (!share(key, value, &f.losePresence, error)) return false;
        } else {
            *error = "unknown fault \"" + key + "\"; use silent_ms=N [at=MS] or lose_presence=P";
            return false;
        }
    }
    if (at && !f.silence) {
        *error = "at= goes with silent_ms=";
        return false;
    }
    if (!f.silence && !f.lose) {
        *error = "no fault given; use silent_ms=N [at=MS] or lose_presence=P";
        return false;
    }
    *out = f;
    return true;
}

void applyDeviceFault(Device& d, const DeviceFault& f, int64_t nowUs) {
    if (f.silence) {
        // For example, at=100 silent_ms=50 at nowUs 1,000,000 silences the device from 1,100,000
        // up to 1,150,000 µs. A new silence replaces any earlier window.
        d.silentFromUs = nowUs + f.atMs * kUsPerMs;
        d.silentUntilUs = d.silentFromUs + f.silentMs * kUsPerMs;
    }
    if (f.lose) d.losePresence = f.losePresence;
}

bool parseBusFault(const std::vector<std::string>& pairs, int64_t nowUs, BusFaultEvent* out,
                   std::string* error) {
    static const char* const kKeys[kBusCounterCount] = {"bus_off", "tx_full", "rx_errors",
                                                        "tx_errors"};
    BusFaultEvent e{};
    int64_t atMs = 0;
    bool any = false;
    for (const std::string& pair : pairs) {
        std::string key, value;
        if (!splitPair(pair, &key, &value, error)) return false;
        int64_t n = 0;
        if (key == "at") {
            if (!wholeNumber(key, value, kMaxFaultMs, &atMs, error)) return false;
            // at= alone sets no counter, so it does not count toward `any`.
            continue;
        }
        int k = 0;
        while (k < kBusCounterCount && key != kKeys[k]) ++k;
        if (k == kBusCounterCount) {
            *error = "unknown bus fault \"" + key +
                     "\"; use bus_off=N tx_full=N rx_errors=N tx_errors=N [at=MS]";
            return false;
        }
        if (!wholeNumber(key, value, UINT32_MAX, &n, error)) return false;
        // A repeated counter key replaces the earlier amount in the same event.
        e.add[k] = static_cast<uint32_t>(n);
        any = true;
    }
    if (!any) {
        *error = "no count given; use bus_off=N tx_full=N rx_errors=N tx_errors=N [at=MS]";
        return false;
    }
    e.atUs = nowUs + atMs * kUsPerMs;
    *out = e;
    return true;
}

bool addBusFault(BusFaults& faults, const BusFaultEvent& event, int64_t nowUs, std::string* error) {
    // Folding happens only when the array is full: later events keep their order, and those due by
    // nowUs become one event.
    if (faults.eventCount == kBusFaultEvents) {
        // Fold the events whose time has come into the first of them.
        BusFaults kept{};
        BusFaultEvent past{};
        bool anyPast = false;
        for (uint32_t i = 0; i < faults.eventCount; ++i) {
            const BusFaultEvent& e = faults.events[i];
            if (e.atUs > nowUs) {
                kept.events[kept.eventCount++] = e;
                continue;
            }
            anyPast = true;
            for (int k = 0; k < kBusCounterCount; ++k) {
                const uint64_t sum = uint64_t{past.add[k]} + e.add[k];
                // Sums saturate at UINT32_MAX instead of wrapping.
                past.add[k] = static_cast<uint32_t>(sum > UINT32_MAX ? UINT32_MAX : sum);
            }
        }
        if (anyPast) kept.events[kept.eventCount++] = past;  // atUs 0: long past
        faults = kept;
    }
    // Still full when every stored event lies after nowUs, as there was nothing to fold.
    if (faults.eventCount == kBusFaultEvents) {
        *error = "the bus holds " + std::to_string(kBusFaultEvents) +
                 " bus faults still to come; wait for one of them";
        return false;
    }
    faults.events[faults.eventCount++] = event;
    return true;
}

void shareIdWith(Device& added, const Device& first) {
    // The offset is half of the first device's period: with periodMs 50 the added device's
    // schedule starts 25,000 µs after the first's addedUs.
    const int64_t period = static_cast<int64_t>(first.periodMs) * kUsPerMs;
    added.sharedId = 1;
    added.addedUs = first.addedUs + period / 2;
}

}  // namespace kelto::sim

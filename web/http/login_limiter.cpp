/*
 * Keeps, for each client address, the time its wrong-token debt is paid off. wrong() pushes that
 * time forward, and waitSeconds() reads it and drops addresses that owe nothing. Before a new
 * address is added, makeRoom() trims the map.
 */
#include "http/login_limiter.h"

#include <algorithm>
#include <iterator>

#include "clock.h"

namespace kelto::web {

namespace {

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t MOST_DEBT_US = WRONG_TOKEN_BURST * WRONG_TOKEN_COST_US;

}  // namespace

int64_t LoginLimiter::waitSeconds(const std::string& address) {
    auto it = debts_.find(address);
    if (it == debts_.end()) return 0;
    const int64_t now = kelto::nowUs();
    Debt& d = it->second;
    // A wall clock set back never lengthens a wait past the longest one.
    d.paidUs = std::min(d.paidUs, now + MOST_DEBT_US);
    if (d.paidUs <= now) {
        debts_.erase(it);
        return 0;
    }
    if (!d.refused) return 0;
    // Rounds up to whole seconds: 2,000,001 µs still owed gives 3.
    return (d.paidUs - now + US_PER_S - 1) / US_PER_S;
}

void LoginLimiter::wrong(const std::string& address) {
    const int64_t now = kelto::nowUs();
    if (debts_.find(address) == debts_.end()) makeRoom(now);
    Debt& d = debts_[address];
    // Debt counts from now if the old debt is already paid, then grows by one cost up to the cap.
    // With a cost of 2 s and a burst of 5 the cap is 10 s: five wrong tokens at once leave 10 s
    // owed. That is above the 8 s threshold, so the address is refused.
    d.paidUs = std::min(std::max(d.paidUs, now) + WRONG_TOKEN_COST_US, now + MOST_DEBT_US);
    // No room left for another wrong token: refused until it owes nothing.
    if (d.paidUs - now > MOST_DEBT_US - WRONG_TOKEN_COST_US) d.refused = true;
}

void LoginLimiter::makeRoom(int64_t now) {
    if (debts_.size() < most_) return;
    for (auto it = debts_.begin(); it != debts_.end();)
        it = it->second.paidUs <= now ? debts_.erase(it) : std::next(it);
    // Evicts the addresses that will be paid off soonest until the new one fits.
    while (debts_.size() >= most_ && !debts_.empty()) {
        auto nearest = std::min_element(debts_.begin(), debts_.end(), [](auto& a, auto& b) {
            return a.second.paidUs < b.second.paidUs;
        });
        debts_.erase(nearest);
    }
}

}  // namespace kelto::web

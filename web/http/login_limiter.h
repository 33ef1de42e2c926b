// Wrong tokens slowed per client address, whether sent to the login or as
// Authorization: Bearer. Each wrong token puts its address WRONG_TOKEN_COST_US
// in debt, which time pays off; an address whose debt leaves no room for
// another wrong token (more than WRONG_TOKEN_BURST - 1 of them) is refused
// (429) until it owes nothing. However it paces its guesses: at most
// WRONG_TOKEN_BURST wrong tokens at once (within a second or not), then a
// wait of up to WRONG_TOKEN_BURST * WRONG_TOKEN_COST_US, and over time at most
// one wrong token per WRONG_TOKEN_COST_US. Other addresses are not affected. The table
// holds at most MAX_LIMITED_ADDRESSES addresses: the ones paid off are
// forgotten first, then the ones nearest to it. Time is the clock seam's
// (kelto::nowUs).
//
//   LoginLimiter limiter;
//   limiter.waitSeconds("10.12.34.5")  -> 0: it may try
//   five times limiter.wrong("10.12.34.5")
//   limiter.waitSeconds("10.12.34.5")  -> 10; limiter.waitSeconds("10.12.34.6") -> 0
#ifndef KELTO_WEB_HTTP_LOGIN_LIMITER_H
#define KELTO_WEB_HTTP_LOGIN_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace kelto::web {

constexpr unsigned WRONG_TOKEN_BURST = 5;
constexpr int64_t WRONG_TOKEN_COST_US = 2000000;
constexpr size_t MAX_LIMITED_ADDRESSES = 1024;

class LoginLimiter {
  public:
    explicit LoginLimiter(size_t most = MAX_LIMITED_ADDRESSES) : most_(most) {}

    // Whole seconds `address` must wait before a token of its is looked at
    // (the Retry-After of a 429); 0 when it may try now.
    int64_t waitSeconds(const std::string& address);

    // `address` sent a wrong token.
    void wrong(const std::string& address);

    // The addresses the table holds now.
    size_t count() const { return debts_.size(); }

  private:
    struct Debt {
        int64_t paidUs = 0;    // when the address owes nothing again
        bool refused = false;  // no room for another wrong token: refused until paidUs
    };

    // Room for one more address at `now`.
    void makeRoom(int64_t now);

    const size_t most_;
    std::map<std::string, Debt> debts_;
};

}  // namespace kelto::web

#endif

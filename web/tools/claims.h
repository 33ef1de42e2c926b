// The server's rules on concurrent runs: one run per device at a time, and
// one firmware update on the bus at a time. A run holds a Claim while it
// uses its devices (and the bus, for an update); dropping the last copy of
// the claim releases them.
//
//   Claims claims;
//   std::string why;
//   auto a = claims.claim(Kind::Torvexc, {5}, false, why);  // held
//   auto b = claims.claim(Kind::Torvexc, {5}, false, why);  // null; why: "torvexc 5 is busy ..."
//   a.reset();                                              // 5 is free again
#ifndef KELTO_WEB_TOOLS_CLAIMS_H
#define KELTO_WEB_TOOLS_CLAIMS_H

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/tool_facts.h"

namespace kelto::web {

class Claims;

// What one run holds; released when destroyed.
class Claim {
  public:
    Claim(Claims& owner, Kind kind, std::vector<int> devices, bool update);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

  private:
    friend class Claims;
    Claims& owner_;
    Kind kind_;
    std::vector<int> devices_;
    bool update_;
};

// Must outlive every claim it hands out.
class Claims {
  public:
    // The claim of `devices` of `kind` (and of the bus, for an update), or
    // null with `error` naming what is busy.
    std::shared_ptr<Claim> claim(Kind kind, const std::vector<int>& devices, bool update,
                                 std::string& error);

  private:
    friend class Claim;
    void release(const Claim& claim);

    std::mutex mutex_;
    std::set<std::pair<Kind, int>> busyDevices_;
    bool updateRunning_ = false;
};

}  // namespace kelto::web

#endif

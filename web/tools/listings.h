// Listings (`list`, `list ID`) and the other reads of the bus (`scan`,
// `version`) only read, so they claim no device (claims.h); instead, a
// request for such a read that is already running waits for that run's
// report rather than starting a tool process of its own. However many
// requests arrive, at most one process runs per kind and command line.
//
//   Listings listings;
//   // two requests for `kelto_torvexc list` at once, each on its thread:
//   listings.run(op, runner) -> {report, shared false}  // runner(op) called once
//   listings.run(op, runner) -> {report, shared true}   // the same report
//   // a request after the run has ended starts a new one
#ifndef KELTO_WEB_TOOLS_LISTINGS_H
#define KELTO_WEB_TOOLS_LISTINGS_H

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/operations.h"
#include "tools/run_report.h"

namespace kelto::web {

class Listings {
  public:
    using Runner = std::function<RunReport(const Operation&)>;

    struct Outcome {
        RunReport report;
        bool shared;  // the report of a run another request had started
    };

    // The report of `op`: runner(op)'s when no run of op's kind and command
    // line is going on, else the running one's, once it has ended.
    Outcome run(const Operation& op, const Runner& runner);

    // How many requests wait for the running listing of op's kind and command
    // line (0 when none runs).
    int waiting(const Operation& op);

  private:
    struct Running {
        int waiting = 0;
        bool done = false;
        RunReport report;
    };
    using Key = std::pair<Kind, std::vector<std::string>>;

    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<Key, std::shared_ptr<Running>> running_;
};

}  // namespace kelto::web

#endif

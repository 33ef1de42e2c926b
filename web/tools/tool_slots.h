// How many tool processes the server runs at once (server process): at most
// TOOL_RUNS_AT_ONCE, however many requests come in. A run beyond them waits
// for a slot, the runs served in the order they asked, until its deadline
// (its time limit counted from when it asked) or until the server stops.
//
// A slot is held only while its process lives, never while its holder waits
// for anything else (a claim, a listing, another slot): a run that holds a
// device's claim and waits here always gets a slot once one of the running
// processes has ended, each within its own time limit. An update's
// supervisor is a process of its own and takes no slot; its tool runs beside
// these.
//
//   ToolSlots slots(2);
//   auto a = slots.take(deadline, nullptr);  // held
//   auto b = slots.take(deadline, nullptr);  // held
//   auto c = slots.take(deadline, nullptr);  // waits; gets the slot a or b gives back, before
//                                            // any run that asked after it
//   slots.take(a time already past, nullptr) -> null while none is free
#ifndef KELTO_WEB_TOOLS_TOOL_SLOTS_H
#define KELTO_WEB_TOOLS_TOOL_SLOTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace kelto::web {

// The server's tool processes at once (the short runs: reads, writes,
// listings, bootloader checks, image checks).
inline constexpr int TOOL_RUNS_AT_ONCE = 4;

class ToolSlots;

// One slot, held; given back when destroyed.
class ToolSlot {
  public:
    explicit ToolSlot(ToolSlots& owner) : owner_(owner) {}
    ~ToolSlot();
    ToolSlot(const ToolSlot&) = delete;
    ToolSlot& operator=(const ToolSlot&) = delete;

  private:
    ToolSlots& owner_;
};

// Must outlive every slot it hands out.
class ToolSlots {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ToolSlots(int count) : free_(count) {}

    // A slot once one is free and every run that asked before has had one;
    // null when `deadline` comes first or *abort (when given) is true.
    std::unique_ptr<ToolSlot> take(Clock::time_point deadline, const std::atomic<bool>* abort);

    // Wakes the runs that wait, to look at their abort flag again.
    void wake();

    // Slots held now, runs waiting now, and the most slots held at once.
    struct Counts {
        int held;
        int waiting;
        int peak;
    };
    Counts counts();

  private:
    friend class ToolSlot;
    void giveBack();

    std::mutex mutex_;
    std::condition_variable changed_;
    int free_;
    int held_ = 0;
    int peak_ = 0;
    uint64_t nextTicket_ = 0;
    std::deque<uint64_t> queue_;  // the waiting runs' tickets, in the order they asked
};

}  // namespace kelto::web

#endif

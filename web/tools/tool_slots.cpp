/*
 * Hands out a fixed number of slots in strict ticket order: each take draws a ticket, queues it
 * and waits on changed_ until its ticket is at the front and a slot is free, or until its deadline
 * or abort flag ends the wait. A ToolSlot gives its slot back when destroyed. Every change
 * notifies all waiters, since each one waits for its own ticket.
 */
#include "tools/tool_slots.h"

#include <algorithm>

namespace kelto::web {

ToolSlot::~ToolSlot() {
    owner_.giveBack();
}

std::unique_ptr<ToolSlot> ToolSlots::take(Clock::time_point deadline,
                                          const std::atomic<bool>* abort) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    // Both conditions are needed: a free slot alone would let a later ticket pass an earlier one.
    auto given = [&] { return free_ > 0 && queue_.front() == ticket; };
    auto givenUp = [&] { return (abort && abort->load()) || Clock::now() >= deadline; };
    while (!given()) {
        if (givenUp()) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            changed_.notify_all();  // the run after it may be first now
            return nullptr;
        }
        // The loop checks again after every wake, spurious or not; once the deadline has passed,
        // givenUp ends it.
        changed_.wait_until(lock, deadline);
    }
    queue_.pop_front();
    --free_;
    peak_ = std::max(peak_, ++held_);
    changed_.notify_all();  // another slot may be free for the next in line
    return std::make_unique<ToolSlot>(*this);
}

void ToolSlots::giveBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
    --held_;
    changed_.notify_all();
}

void ToolSlots::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

ToolSlots::Counts ToolSlots::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {held_, static_cast<int>(queue_.size()), peak_};
}

}  // namespace kelto::web

// The server's tool slots: at most so many held at once, the runs beyond
// them served in the order they asked, and a run whose deadline or stop
// comes first gets nothing and passes its turn on. Every wait is decided by
// order (the test sees each run join the queue), never by time: the
// deadlines are an hour off, or already past.
#include "tools/tool_slots.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kelto::web {
namespace {

using Clock = ToolSlots::Clock;

const Clock::time_point LATER = Clock::now() + std::chrono::hours(1);

void waitUntilWaiting(ToolSlots& slots, int count) {
    while (slots.counts().waiting < count) std::this_thread::yield();
}

// The runs that got a slot, in the order they got it.
struct Served {
    std::mutex mutex;
    std::vector<int> order;

    void add(int run) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(run);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
};

TEST(WebToolSlots, AtMostTheirCountAtOnceAndTheRestInTheOrderTheyAsked) {
    ToolSlots slots(2);
    auto a = slots.take(LATER, nullptr);
    auto b = slots.take(LATER, nullptr);
    ASSERT_TRUE(a && b);
    Served served;
    std::vector<std::promise<void>> done(3);
    std::vector<std::future<void>> runs;
    for (int run = 0; run < 3; ++run) {
        std::shared_future<void> end = done[run].get_future().share();
        runs.push_back(std::async(std::launch::async, [&slots, &served, run, end] {
            auto slot = slots.take(LATER, nullptr);
            ASSERT_NE(slot, nullptr);
            served.add(run);
            end.wait();
        }));
        waitUntilWaiting(slots, run + 1);  // it asked before the next one does
    }
    EXPECT_EQ(slots.counts().held, 2);
    a.reset();
    while (served.get().size() < 1) std::this_thread::yield();
    b.reset();
    while (served.get().size() < 2) std::this_thread::yield();
    EXPECT_EQ(slots.counts().waiting, 1);  // run 2 waits for one of runs 0 and 1
    done[1].set_value();
    runs[1].get();
    while (served.get().size() < 3) std::this_thread::yield();
    EXPECT_EQ(served.get(), (std::vector<int>{0, 1, 2}));
    done[0].set_value(), done[2].set_value();
    runs[0].get(), runs[2].get();
    const ToolSlots::Counts counts = slots.counts();
    EXPECT_EQ(counts.held, 0);
    EXPECT_EQ(counts.waiting, 0);
    EXPECT_EQ(counts.peak, 2);
}

TEST(WebToolSlots, ADeadlineOrAStopThatComesFirstGivesNothingAndPassesTheTurnOn) {
    ToolSlots slots(1);
    auto held = slots.take(LATER, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(slots.take(Clock::now() - std::chrono::milliseconds(1), nullptr), nullptr);
    EXPECT_EQ(slots.counts().waiting, 0);

    std::atomic<bool> stop{false};
    auto first = std::async(std::launch::async, [&] { return slots.take(LATER, &stop); });
    waitUntilWaiting(slots, 1);
    auto second = std::async(std::launch::async, [&] { return slots.take(LATER, nullptr); });
    waitUntilWaiting(slots, 2);
    stop = true;
    slots.wake();
    EXPECT_EQ(first.get(), nullptr);  // the first in line, stopped
    EXPECT_EQ(slots.counts().waiting, 1);
    held.reset();
    EXPECT_NE(second.get(), nullptr);  // its turn came after the stopped one's
    EXPECT_EQ(slots.counts().peak, 1);

    // A slot free and nobody before it: given, whatever the deadline.
    EXPECT_NE(slots.take(Clock::now() - std::chrono::milliseconds(1), nullptr), nullptr);
}

}  // namespace
}  // namespace kelto::web

// Listings: requests for a listing that runs wait for its report instead of
// starting a run of their own. The runner blocks until the test lets it end,
// so every case is decided by order, not by time.
#include "tools/listings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace kelto::web {
namespace {

using nlohmann::json;

// Builds the plain "list" read for a kind and device through buildOperation, so the tests use the
// same Operation a handler would.
Operation listing(Kind kind, int device) {
    std::string error;
    return *buildOperation({kind, device, "list", false, {}}, error);
}

// A runner that counts its calls and ends when `release` is set.
struct BlockedRunner {
    // Counts runner calls across every run made from this object; the tests poll it to know that a
    // run is inside the runner.
    std::atomic<int> calls{0};
    std::promise<void> release;
    // One shared future lets every call block on the single release that the test sets.
    std::shared_future<void> released = release.get_future().share();

    Listings::Runner runner() {
        return [this](const Operation& op) {
            // The call number goes into the report, so a test can tell which run produced it.
            int call = ++calls;
            released.wait();
            return RunReport{RunEnd::Succeeded, {{"args", op.args}, {"call", call}}};
        };
    }
};

// Spins until at least count requests are waiting on the run of op, so the test releases the
// runner only after they have joined it.
void waitUntilWaiting(Listings& listings, const Operation& op, int count) {
    while (listings.waiting(op) < count) std::this_thread::yield();
}

TEST(WebListings, RequestsDuringARunShareItsReport) {
    Listings listings;
    BlockedRunner blocked;
    const Operation op = listing(Kind::Torvexc, 0);
    auto first = std::async(std::launch::async, [&] { return listings.run(op, blocked.runner()); });
    while (blocked.calls == 0) std::this_thread::yield();
    // This starts only once the first run is inside the runner, so it finds that run in progress.
    auto second =
        std::async(std::launch::async, [&] { return listings.run(op, blocked.runner()); });
    auto third = std::async(std::launch::async, [&] { return listings.run(op, blocked.runner()); });
    // Without this wait, a late request could arrive after the run ended and start its own, which
    // would make the call count 2.
    waitUntilWaiting(listings, op, 2);
    blocked.release.set_value();

    // One runner call served all three: only the first outcome is unshared, the waiters get its
    // document, and none is left waiting.
    Listings::Outcome a = first.get(), b = second.get(), c = third.get();
    EXPECT_EQ(blocked.calls, 1);
    EXPECT_FALSE(a.shared);
    EXPECT_TRUE(b.shared && c.shared);
    EXPECT_EQ(b.report.doc, a.report.doc);
    EXPECT_EQ(c.report.end, RunEnd::Succeeded);
    EXPECT_EQ(listings.waiting(op), 0);
}

TEST(WebListings, OtherKindsAndDevicesRunOnTheirOwnAndAnEndedRunIsNotReused) {
    Listings listings;
    BlockedRunner blocked;
    // Lumabar device 0, Torvexc device 0 and Lumabar device 3 are three distinct listings, so each
    // starts its own run and the call count reaches 3.
    const Operation all = listing(Kind::Lumabar, 0);
    const Operation others[] = {listing(Kind::Torvexc, 0), listing(Kind::Lumabar, 3)};
    auto first =
        std::async(std::launch::async, [&] { return listings.run(all, blocked.runner()); });
    while (blocked.calls == 0) std::this_thread::yield();
    std::vector<std::future<Listings::Outcome>> more;
    for (const Operation& op : others)
        more.push_back(
            std::async(std::launch::async, [&] { return listings.run(op, blocked.runner()); }));
    while (blocked.calls < 3) std::this_thread::yield();  // each started its own run
    blocked.release.set_value();
    EXPECT_FALSE(first.get().shared);
    for (auto& f : more) EXPECT_FALSE(f.get().shared);

    // With every run ended, the same listing runs anew; call 4 shows that the earlier report was
    // not reused.
    Listings::Outcome again = listings.run(all, blocked.runner());
    EXPECT_FALSE(again.shared);
    EXPECT_EQ(again.report.doc["call"], 4);
}

TEST(WebListings, AFailedRunStillAnswersItsWaiters) {
    Listings listings;
    const Operation op = listing(Kind::Torvexc, 5);
    std::promise<void> release;
    std::atomic<bool> started{false};
    // Marks that the run has begun, blocks until released, then throws.
    auto throwing = [&](const Operation&) -> RunReport {
        started = true;
        release.get_future().wait();
        throw std::runtime_error("no memory");
    };
    auto first = std::async(std::launch::async, [&] { return listings.run(op, throwing); });
    while (!started) std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] { return listings.run(op, throwing); });
    waitUntilWaiting(listings, op, 1);
    release.set_value();
    // The caller whose run threw gets the exception itself.
    EXPECT_THROW(first.get(), std::runtime_error);
    Listings::Outcome b = second.get();
    EXPECT_TRUE(b.shared);
    // A waiter gets a report instead of the exception: NotStarted, with "ok" false.
    EXPECT_EQ(b.report.end, RunEnd::NotStarted);
    EXPECT_EQ(b.report.doc["ok"], false);
}

}  // namespace
}  // namespace kelto::web

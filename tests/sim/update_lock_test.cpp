// The simulated backend's update lock: one holder per bootloader kind and
// bus, across processes, released when the holder's session ends or the
// holder dies.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "can_backend.h"
#include "sim_backend.h"
#include "sim_fixture.h"
#include "update_lock.h"

namespace kelto::sim::testing {
namespace {

using kelto::bus::UpdateLock;
using UpdateLockTest = SimBusTest;

// The two bootloader kinds the tests lock; each kind gets its own lock file in the bus directory,
// named after the kind in hex (update-1b07.lock for LIGHTING).
constexpr uint16_t LIGHTING = 0x1b07;
constexpr uint16_t MOTOR = 0x1a07;

// A second backend on the same bus directory, which the lock treats as another holder; on failure
// the error is reported and a null pointer returned.
std::unique_ptr<kelto::bus::CanBackend> otherProcessBus(const std::string& dir) {
    std::string err;
    auto bus = kelto::sim::openSimBackend(dir, kStartUs, &err);
    EXPECT_TRUE(bus) << err;
    return bus;
}

UpdateLock tryLock(kelto::bus::CanBackend& bus, uint16_t kind) {
    std::string err;
    const UpdateLock got = bus.lockUpdates(kind, &err);
    // The error text must be filled exactly when the result is kError, and left empty for kHeld
    // and kBusy.
    EXPECT_EQ(got == UpdateLock::kError, !err.empty()) << err;
    return got;
}

TEST_F(UpdateLockTest, OneHolderPerKindAndBus) {
    EXPECT_EQ(KELTO_UPDATE_LOCK_HELD, KELTO_CANSessionMux_lockUpdates(LIGHTING));
    // Locking again a kind this session already holds answers HELD again, not BUSY.
    EXPECT_EQ(KELTO_UPDATE_LOCK_HELD, KELTO_CANSessionMux_lockUpdates(LIGHTING));  // already ours
    auto other = otherProcessBus(dir_);
    EXPECT_EQ(UpdateLock::kBusy, tryLock(*other, LIGHTING));
    EXPECT_EQ(UpdateLock::kHeld, tryLock(*other, MOTOR));  // the other kind is free
    // The other backend now holds MOTOR, so the session's C call is refused for that kind.
    EXPECT_EQ(KELTO_UPDATE_LOCK_BUSY, KELTO_CANSessionMux_lockUpdates(MOTOR));
    // A different bus directory has its own lock files, so LIGHTING is free there although held on
    // dir_.
    auto elsewhere = otherProcessBus(root_ + "/another-bus");
    EXPECT_EQ(UpdateLock::kHeld, tryLock(*elsewhere, LIGHTING));  // another bus
    struct stat st {};
    ASSERT_EQ(0, stat((dir_ + "/update-1b07.lock").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);  // private like the bus state
}

TEST_F(UpdateLockTest, EndOfTheSessionReleasesIt) {
    ASSERT_EQ(KELTO_UPDATE_LOCK_HELD, KELTO_CANSessionMux_lockUpdates(LIGHTING));
    auto other = otherProcessBus(dir_);
    EXPECT_EQ(UpdateLock::kBusy, tryLock(*other, LIGHTING));
    // Ending the session drops its locks, so the other backend gets LIGHTING next.
    kelto::frc::forgetCanSession();
    EXPECT_EQ(UpdateLock::kHeld, tryLock(*other, LIGHTING));
}

// The holder is killed outright; the kernel drops its lock.
TEST_F(UpdateLockTest, KilledHolderFreesIt) {
    int ready[2];
    // The pipe makes the parent wait until the child has tried the lock before it checks for BUSY.
    ASSERT_EQ(0, pipe(ready));
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The child drops the session state it inherited through fork, so its lock call opens its
        // own session.
        kelto::frc::forgetCanSession();
        const char held = KELTO_CANSessionMux_lockUpdates(LIGHTING) == KELTO_UPDATE_LOCK_HELD;
        // _exit leaves without running atexit handlers or static destructors in the forked copy.
        if (write(ready[1], &held, 1) != 1) _exit(1);
        // The child waits here still holding the lock, until SIGKILL ends it.
        for (;;) pause();
    }
    // With the parent's write end closed, read returns 0 if the child dies before writing, instead
    // of blocking.
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(1, read(ready[0], &held, 1));
    close(ready[0]);
    EXPECT_EQ(1, held);
    auto other = otherProcessBus(dir_);
    EXPECT_EQ(UpdateLock::kBusy, tryLock(*other, LIGHTING));
    ASSERT_EQ(0, kill(holder, SIGKILL));
    int status = 0;
    // Reaping the child ensures it has exited, so the kernel has released its lock before the
    // retry.
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(UpdateLock::kHeld, tryLock(*other, LIGHTING));
}

TEST_F(UpdateLockTest, UnusableLockFileIsAnErrorWithItsReason) {
    // A directory where the lock file belongs cannot be used as one, so the lock call fails; the
    // error must name that path.
    ASSERT_EQ(0, mkdir((dir_ + "/update-1a07.lock").c_str(), 0700));
    auto bus = otherProcessBus(dir_);
    std::string err;
    EXPECT_EQ(UpdateLock::kError, bus->lockUpdates(MOTOR, &err));
    EXPECT_NE(std::string::npos, err.find(dir_ + "/update-1a07.lock")) << err;
}

}  // namespace
}  // namespace kelto::sim::testing

// The file lock behind the update locks and kelto_web's job and state
// locks: taken without waiting, busy while another open file holds it, and
// seen from outside without being taken.
#include "file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "scratch_dir.h"

namespace kelto {
namespace {

int openLock(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

TEST(FileLock, HeldByOneOpenFileBusyForAnother) {
    ScratchDir dir("kelto-file-lock");
    const std::string path = dir.path() + "/update.lock";
    std::string error;
    const int holder = openLock(path);
    ASSERT_EQ(flockWithoutWaiting(holder, path, &error), FileLock::kHeld) << error;
    EXPECT_EQ(flockWithoutWaiting(openLock(path), path, &error), FileLock::kBusy);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(holder);
    const int next = openLock(path);
    EXPECT_EQ(flockWithoutWaiting(next, path, &error), FileLock::kHeld) << error;
    close(next);
}

TEST(FileLock, AnOpenThatFailedIsAnErrorNamingThePath) {
    std::string error;
    errno = ENOENT;
    EXPECT_EQ(flockWithoutWaiting(-1, "/nonexistent/update.lock", &error), FileLock::kError);
    EXPECT_EQ(error, "cannot open /nonexistent/update.lock: No such file or directory");
}

TEST(FileLock, HeldIsSeenWithoutTakingTheLock) {
    ScratchDir dir("kelto-file-lock");
    const std::string path = dir.path() + "/lock";
    EXPECT_FALSE(fileLockHeld(path));  // no file: nobody ever held it
    const int file = openLock(path);
    EXPECT_FALSE(fileLockHeld(path));  // open but not locked
    std::string error;
    ASSERT_EQ(flockWithoutWaiting(file, path, &error), FileLock::kHeld) << error;
    EXPECT_TRUE(fileLockHeld(path));
    EXPECT_TRUE(fileLockHeld(path));  // looking did not take it
    close(file);
    EXPECT_FALSE(fileLockHeld(path));
    const int again = openLock(path);
    EXPECT_EQ(flockWithoutWaiting(again, path, &error), FileLock::kHeld);  // looking let go
    close(again);
}

}  // namespace
}  // namespace kelto

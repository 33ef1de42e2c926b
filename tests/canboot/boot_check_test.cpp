// bootcheck: the update lock, the look for a running device at ID 0, one
// entry frame to device 0 and a short wait for a bootloader's answer.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "boot_check.h"
#include "boot_fixture.h"
#include "update_lock.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr uint32_t PING = 0x08072400;

class BootCheck : public BootTest {
  protected:
    void SetUp() override {
        BootTest::SetUp();
        profile.messageIds = &table;
        profile.errorMessages = &errors;
        kelto::setTool(profile);
    }

    struct Run {
        int status;
        std::string out, err;
    };
    static Run check() {
        CaptureStdout();
        CaptureStderr();
        const int status = kelto::bootCheck();
        return {status, GetCapturedStdout(), GetCapturedStderr()};
    }
    static int sleptMs() {
        return std::accumulate(virtualSleeps().begin(), virtualSleeps().end(), 0);
    }

    const kelto::MessageIdTable table = {{"ping", PING}};
    const kelto::ErrorTable errors =
        kelto::withSharedErrors({{kelto::FIRMWARE_UPDATE_RUNNING, "Another update"}});
};

TEST_F(BootCheck, NoBootloaderAnswers) {
    const Run r = check();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"bootcheck\":\"clear\"}\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(fakeCanSent().size(), 1u);
    EXPECT_EQ(fakeCanSent()[0].id, ENTER_ID) << "to device 0: every bootloader of the kind";
    EXPECT_EQ(fakeCanSent()[0].data, expectedEntryPayloads(1)[0]);
    EXPECT_EQ(sleptMs(), kelto::bootCheckWaitsMs(200));
    ASSERT_EQ(fakeCanLockCalls().size(), 1u);
    EXPECT_EQ(fakeCanLockCalls()[0].bootHighHalf, 0x1b07u);
    EXPECT_EQ(fakeCanLockCalls()[0].framesSentBefore, 0u);
}

TEST_F(BootCheck, ABootloaderAnswersWithItsVersions) {
    fakeCanArrive(kelto::nowUs() - 1000, REPLY_ID, {9, 9, 9, 9, 9, 9});  // from before: dropped
    answerEntryFrames({1, 5, 2, 3, 1, 0});  // bootloader 1.5, firmware 2.3, hardware 1.0
    const Run r = check();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"bootcheck\":\"found\",\"bootloader\":\"1.5\",\"firmware\":\"2.3\","
              "\"hardware\":\"1.0\"}\n");
    EXPECT_EQ(sleptMs(), 200 + 10) << "the answer ends the wait";
}

TEST_F(BootCheck, ADeviceRunningAtIdZeroIsNotSentTheEntryFrame) {
    for (int t = 0; t < 300; t += 50) fakeCanArrive(kelto::nowUs() + t * 1000 + 3000, PING, {0});
    answerEntryFrames({1, 0, 1, 0, 1, 0});
    const Run r = check();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"bootcheck\":\"unchecked\"}\n");
    EXPECT_NE(r.err.find("runs at ID 0"), std::string::npos) << r.err;
    EXPECT_TRUE(fakeCanSent().empty());
}

TEST_F(BootCheck, AnotherUpdateOfTheKindHoldsTheLock) {
    fakeCanSetLockStatus(KELTO_UPDATE_LOCK_BUSY);
    const Run r = check();
    EXPECT_EQ(r.status, 32);
    EXPECT_EQ(r.out, "{\"error\":\"Another update\"}\n");
    EXPECT_TRUE(fakeCanSent().empty());
    EXPECT_EQ(fakeCanReceiveCalls(), 0) << "nothing is listened to either";
}

}  // namespace

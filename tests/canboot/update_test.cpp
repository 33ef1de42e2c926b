// The whole firmware command on the fake bus: frame order and bytes, every
// pause, and what the two streams carry.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "CANSessionMux.h"
#include "boot_fixture.h"
#include "hex_text.h"
#include "update.h"
#include "update_lock.h"
#include "warning_text.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

using Update = BootTest;

// Bytes seed+from through seed+from+n-1, each cut to 8 bits; for example seededSlice(0x10, 8, 8)
// gives 0x18 to 0x1F. appendPage splits each 16-byte slot into the part from 0 and the part from
// 8.
Bytes seededSlice(int seed, int from, int n) {
    Bytes b;
    for (int j = from; j < from + n; ++j) b.push_back(static_cast<uint8_t>(seed + j));
    return b;
}

// One frame the update must send; gapMs is multiplied by 1000 and compared with the difference of
// the fake bus's microsecond timestamps.
struct Expected {
    uint32_t id;
    Bytes data;
    int gapMs;  // virtual time since the previous frame
};

// Page address little-endian in bytes 0 to 2, 0x40 in byte 3, the code in byte 4 and zeros after
// it; page 0x1FC0 gives C0 1F 00 40, as in the Run_app frame of the first test.
Bytes command(uint32_t page, uint8_t code) {
    return {static_cast<uint8_t>(page),
            static_cast<uint8_t>(page >> 8),
            static_cast<uint8_t>(page >> 16),
            0x40,
            code,
            0,
            0,
            0};
}

// The twelve frames of one page; slotSeeds -1 means a slot the file left blank.
void appendPage(std::vector<Expected>& frames, uint32_t page, const int (&slotSeeds)[4],
                int gapMs) {
    // The page opens with command 0x0B after the pause the caller passes in, which depends on what
    // came before.
    frames.push_back({COMMAND_ID, command(page, 0x0B), gapMs});
    // Each slot is two 8-byte DATA frames. The first slot follows the 0x0B command with no pause,
    // and each later slot follows its predecessor by 10 ms.
    for (int k = 0; k < 4; ++k) {
        const Bytes blank(8, 0xFF);
        frames.push_back(
            {DATA_ID, slotSeeds[k] < 0 ? blank : seededSlice(slotSeeds[k], 0, 8), k == 0 ? 0 : 10});
        // The second half of a slot follows its first half with no pause.
        frames.push_back({DATA_ID, slotSeeds[k] < 0 ? blank : seededSlice(slotSeeds[k], 8, 8), 0});
    }
    // Three closing commands at 10 ms each. Together with the three slot gaps that makes six 10 ms
    // pauses inside a page; the seventh comes before the next frame.
    frames.push_back({COMMAND_ID, command(page, 0x0A), 10});
    frames.push_back({COMMAND_ID, command(page, 0x0E), 10});
    frames.push_back({COMMAND_ID, command(page, 0x0D), 10});
}

// The size is asserted first so the loop can index both lists. The first frame's gap is always
// taken as 0, so the first Expected must have gapMs 0.
void expectFrames(const std::vector<Expected>& want) {
    const auto& sent = fakeCanSent();
    ASSERT_EQ(want.size(), sent.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].id, sent[i].id) << "frame " << i;
        EXPECT_EQ(want[i].data, sent[i].data) << "frame " << i;
        const int64_t gapUs = i == 0 ? 0 : sent[i].timeUs - sent[i - 1].timeUs;
        EXPECT_EQ(want[i].gapMs * 1000, gapUs) << "frame " << i;
    }
}

// No frame sent, no receive made, no pause taken.
void expectBusUntouched() {
    // Nothing sent, no receive attempted and no virtual sleep taken: the command stopped before
    // touching the bus.
    EXPECT_TRUE(fakeCanSent().empty());
    EXPECT_EQ(0, fakeCanReceiveCalls());
    EXPECT_TRUE(virtualSleeps().empty());
}

// Entry pauses (by default one of 20 ms), then 200, seven 10 ms pauses per page and 1000 at the
// end. updateSleeps(2) is 20, 200, fourteen 10s, 1000.
std::vector<int> updateSleeps(int pages, std::vector<int> entry = {20}) {
    std::vector<int> sleeps = entry;
    sleeps.push_back(200);
    for (int i = 0; i < pages * 7; ++i) sleeps.push_back(10);
    sleeps.push_back(1000);
    return sleeps;
}

// Lines out of order in the file; the pages still go out in ascending
// address order, blank slots as 0xFF, Run_app carrying the last page.
TEST_F(Update, FullSequenceWithDeviceId) {
    // The records are written out of order. 0x1FD0 lies 0x10 above page 0x1FC0, so it fills slot 1
    // of that page and leaves slots 0, 2 and 3 blank.
    const std::string path =
        writeImage("kelto_update_two.hex", rec(0x1FD0, 0x40) + "\n" + rec(0x0030, 0x13) + "\n" +
                                               rec(0x0000, 0x10) + "\n" + rec(0x0010, 0x11) + "\n" +
                                               rec(0x0020, 0x12) + "\n:00000001FF\n");
    // The six reply bytes show up in pairs on stderr as b1.2 f3.4 h5.6.
    answerEntryFrames({1, 2, 3, 4, 5, 6});
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(0, kelto::setFirmware(0x1B070185, path));
    // The page count comes first, then one 1-based number for each page sent.
    EXPECT_EQ("Total pages: 2\n1\n2\n", GetCapturedStdout());
    EXPECT_EQ("\nb1.2 f3.4 h5.6\nEntered boot mode\n", GetCapturedStderr());

    // The entry frame goes to the given id with no pause before it.
    std::vector<Expected> frames = {{0x1B070185, expectedEntryPayloads(1)[0], 0}};
    // 220 = the 20 ms entry pause plus the 200 ms pause.
    appendPage(frames, 0x0000, {0x10, 0x11, 0x12, 0x13}, 220);
    // The second page is 10 ms after the first page's last command, its seventh 10 ms pause.
    appendPage(frames, 0x1FC0, {-1, 0x40, -1, -1}, 10);
    // Run_app names the last page sent, 0x1FC0, with code 0x11; 1010 ms = that page's last 10 ms
    // plus 1000.
    frames.push_back({COMMAND_ID, {0xC0, 0x1F, 0x00, 0x40, 0x11, 0, 0, 0}, 1010});
    expectFrames(frames);
    EXPECT_EQ(updateSleeps(2), virtualSleeps());
    std::remove(path.c_str());
}

// Each progress line reaches stdout before the next page starts.
TEST_F(Update, ProgressLinesAreFlushedPageByPage) {
    std::string text;
    // Records at 0, 64 and 128 give three pages.
    for (unsigned page = 0; page < 3; ++page) text += rec(page * 64, static_cast<int>(page)) + "\n";
    const std::string path = writeImage("kelto_update_three.hex", text);
    std::vector<off_t> stdoutSizeAtLoad;
    // At each page's 0x0B frame, this records how many bytes stdout held at that moment; captured
    // stdout is a file, so fstat can give its size.
    fakeCanOnSend([&](const FakeFrame& f) {
        if (f.id == COMMAND_ID && f.data[4] == 0x0B) {
            struct stat st {};
            fstat(STDOUT_FILENO, &st);
            stdoutSizeAtLoad.push_back(st.st_size);
        }
    });
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(0, kelto::setFirmware(0x1B070185, path));
    EXPECT_EQ("Total pages: 3\n1\n2\n3\n", GetCapturedStdout());
    GetCapturedStderr();
    const off_t total = std::string("Total pages: 3\n").size();
    // "Total pages: 3\n" is 15 bytes and each "n\n" adds 2, so the loads see 15, 17 and 19.
    EXPECT_EQ(std::vector<off_t>({total, total + 2, total + 4}), stdoutSizeAtLoad);
    std::remove(path.c_str());
}

TEST_F(Update, ZeroPageImageStillEntersAndRunsTheApplication) {
    const std::string path = writeImage("kelto_update_empty.hex", ":00000001FF\n");
    // These bytes appear on stderr as b1.0 f1.0 h1.0.
    answerEntryFrames({1, 0, 1, 0, 1, 0});
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(0, kelto::setFirmware(0x1B070185, path));
    EXPECT_EQ("Total pages: 0\n", GetCapturedStdout());
    // The no-data warning is written before the entry output.
    EXPECT_EQ("warning: " + NO_DATA_RECORD + "\n\nb1.0 f1.0 h1.0\nEntered boot mode\n",
              GetCapturedStderr());
    // Run_app is the entry payload with byte 4 set to 0x11.
    Bytes runApp = expectedEntryPayloads(1)[0];
    const Bytes entry = runApp;
    runApp[4] = 0x11;
    // 1220 = 20 + 200 + 1000, since there are no page pauses.
    expectFrames({{0x1B070185, entry, 0}, {COMMAND_ID, runApp, 1220}});
    EXPECT_EQ(updateSleeps(0), virtualSleeps());
    std::remove(path.c_str());
}

// Also when the library cannot take the update lock (its bus is unusable,
// and it has said why): the update is not stopped by that.
TEST_F(Update, SilentDeviceStillGetsTheWholeImage) {
    const std::string path = writeImage("kelto_update_silent.hex", rec(0x40, 0x20) + "\n");
    // The lock is already held by this process, or the library cannot use the bus; in both cases
    // the update carries on.
    for (int32_t lock : {KELTO_UPDATE_LOCK_HELD, ERR_CANSessionMux_NotInitialized}) {
        SCOPED_TRACE(lock);
        // The fake bus and clock are reset each time so the counts below cover this run only.
        fakeCanReset();
        virtualClockReset();
        fakeCanSetLockStatus(lock);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(0, kelto::setFirmware(0x1B070185, path));
        EXPECT_EQ("Total pages: 1\n1\n", GetCapturedStdout());
        // No device answers, so there is no b/f/h line.
        EXPECT_EQ("\nEntered boot mode\n", GetCapturedStderr());
        // One entry frame, twelve for the single page, and Run_app.
        EXPECT_EQ(1u + 12 + 1, fakeCanSent().size());
        EXPECT_EQ(updateSleeps(1), virtualSleeps());
    }
    std::remove(path.c_str());
}

TEST_F(Update, RecoveryFormSearchesWithDeviceZero) {
    const std::string path = writeImage("kelto_update_recovery.hex", rec(0x80, 0x20) + "\n");
    int turn = 0;
    // Answers only the fourth entry frame (turn is 3 before its increment), 2 ms after it was
    // sent.
    fakeCanOnSend([&turn](const FakeFrame& f) {
        if (f.id == ENTER_ID && turn++ == 3)
            fakeCanArrive(f.timeUs + 2000, REPLY_ID, {1, 2, 3, 4, 5, 6});
    });
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(0, kelto::setFirmware(0, path));
    EXPECT_EQ("Total pages: 1\n1\n", GetCapturedStdout());
    // One spinner step per entry attempt; the fourth step, the answered one, differs from the
    // first three.
    EXPECT_EQ("\r|\r|\r|\r/\nb1.2 f3.4 h5.6\nEntered boot mode\n", GetCapturedStderr());
    const auto& sent = fakeCanSent();
    ASSERT_EQ(4u + 12 + 1, sent.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ENTER_ID, sent[i].id);
    EXPECT_EQ(command(0x80, 0x0B), sent[4].data);
    // One 20 ms pause for each of the four entry frames.
    EXPECT_EQ(updateSleeps(1, {20, 20, 20, 20}), virtualSleeps());
    std::remove(path.c_str());
}

// A rejected file sends nothing, waits for nothing, and ends with status 26.
TEST_F(Update, RejectedFileSendsNoFrame) {
    const std::string bad = writeImage("kelto_update_bad.hex", rec(0, 1) + "\n:00000001FE\n");
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {bad, "Error in hex file #2\n"},
        {"/nonexistent/kelto.hex", "Can not open the firmware hexfile: /nonexistent/kelto.hex\n"},
    };
    for (const auto& c : cases) {
        // The explicit-id form and the search form (id 0) are both rejected the same way.
        for (uint32_t id : {0x1B070185u, 0u}) {
            CaptureStdout();
            CaptureStderr();
            EXPECT_EQ(kelto::FIRMWARE_FILE_REJECTED, kelto::setFirmware(id, c.path));
            // Pins the numeric value that callers see.
            EXPECT_EQ(26, kelto::FIRMWARE_FILE_REJECTED);
            EXPECT_EQ("somethings up\n", GetCapturedStdout());
            EXPECT_EQ(c.err, GetCapturedStderr());
        }
    }
    // The fake is not reset inside the loops, so this one check covers all four runs.
    expectBusUntouched();
    std::remove(bad.c_str());
}

// The update lock: asked for the tool's bootloader kind before anything is
// read or sent, by both forms; while another process holds it the command
// ends at once with 32 and its error document.
TEST_F(Update, TakesTheLockOfItsKindBeforeTheFirstFrame) {
    const std::string path = writeImage("kelto_update_lock.hex", rec(0x40, 0x20));
    // For each bootloader kind the entry id is kind<<16 | 0x0180; kind 0x1b07 gives 0x1B070180.
    for (uint16_t kind : {0x1b07, 0x1a07}) {
        for (uint32_t id : {0u, 5u}) {
            SCOPED_TRACE(kind);
            SCOPED_TRACE(id);
            // Only the fake bus is reset here, not the virtual clock.
            fakeCanReset();
            profile.bootHighHalf = kind;
            const uint32_t enter = static_cast<uint32_t>(kind) << 16 | 0x0180;
            fakeCanOnSend([enter](const FakeFrame& f) {
                // Masking the low six bits matches both the search frame and enter|5, and the
                // reply comes on enter-0x80, for example 0x1B070100.
                if ((f.id & ~0x3Fu) == enter)
                    fakeCanArrive(f.timeUs + 2000, enter - 0x80, {1, 2, 3, 4, 5, 6});
            });
            CaptureStdout();
            CaptureStderr();
            // The explicit form sends to enter|id, for example 0x1B070185.
            EXPECT_EQ(0, kelto::setFirmware(id == 0 ? 0 : enter | id, path));
            EXPECT_EQ("Total pages: 1\n1\n", GetCapturedStdout());
            GetCapturedStderr();
            // Exactly one lock request, for the profile's kind, made before any frame had been
            // sent.
            ASSERT_EQ(1u, fakeCanLockCalls().size());
            EXPECT_EQ(kind, fakeCanLockCalls()[0].bootHighHalf);
            EXPECT_EQ(0u, fakeCanLockCalls()[0].framesSentBefore);
            // For id 0 this is the entry id itself.
            EXPECT_EQ(enter | id, fakeCanSent().front().id);
        }
    }
    std::remove(path.c_str());
}

TEST_F(Update, SecondUpdateOfAKindEndsAtOnceWithNothingSent) {
    // The text for 32 comes from the profile's table and is printed as a JSON error document on
    // stdout.
    const kelto::ErrorTable texts = {
        {32, "Another Lumabar firmware update is running on this bus"}};
    profile.errorMessages = &texts;
    const std::string path = writeImage("kelto_update_busy.hex", rec(0x40, 0x20));
    // the file is not read either: a missing one gives the same answer
    for (const std::string& image : {path, std::string("/nonexistent/kelto.hex")}) {
        for (uint32_t id : {0x1B070185u, 0u}) {
            // Set again before every run, so each of the four runs meets a busy lock.
            fakeCanSetLockStatus(KELTO_UPDATE_LOCK_BUSY);
            CaptureStdout();
            CaptureStderr();
            EXPECT_EQ(kelto::FIRMWARE_UPDATE_RUNNING, kelto::setFirmware(id, image));
            EXPECT_EQ(32, kelto::FIRMWARE_UPDATE_RUNNING);
            EXPECT_EQ("{\"error\":\"Another Lumabar firmware update is running on this bus\"}\n",
                      GetCapturedStdout());
            // Nothing goes to stderr, not even a warning or a file error.
            EXPECT_EQ("", GetCapturedStderr());
        }
    }
    // Checked after all four runs, with nothing reset between them.
    expectBusUntouched();
    std::remove(path.c_str());
}

// What an update leaves to compare: status, both streams, frames, pauses,
// and the stderr bytes written before the first frame.
struct UpdateRun {
    int status;
    std::string out, err;
    std::vector<FakeFrame> sent;
    std::vector<int> sleeps;
    // Stays at -1 if no frame is ever sent.
    off_t errBeforeFirstFrame;
};

// Resets the bus and clock, and seeds rand with 1 so that any use of rand repeats from one run to
// the next.
UpdateRun runUpdate(uint32_t id, const std::string& path) {
    fakeCanReset();
    virtualClockReset();
    std::srand(1);
    UpdateRun run{};
    run.errBeforeFirstFrame = -1;
    fakeCanOnSend([&run](const FakeFrame& f) {
        // Every entry frame (its low six bits masked) is answered 2 ms later.
        if ((f.id & ~0x3Fu) == ENTER_ID)
            fakeCanArrive(f.timeUs + 2000, REPLY_ID, {1, 2, 3, 4, 5, 6});
        // Only the first frame records the stderr size.
        if (run.errBeforeFirstFrame >= 0) return;
        struct stat st {};
        fstat(STDERR_FILENO, &st);
        run.errBeforeFirstFrame = st.st_size;
    });
    CaptureStdout();
    CaptureStderr();
    run.status = kelto::setFirmware(id, path);
    run.out = GetCapturedStdout();
    run.err = GetCapturedStderr();
    run.sent = fakeCanSent();
    run.sleeps = virtualSleeps();
    return run;
}

// Standard error without its "warning: " lines.
std::string withoutWarnings(const std::string& err) {
    // Walks the text line by line; a last line without a newline ends at err.size().
    std::string kept;
    for (size_t at = 0; at < err.size();) {
        const size_t end = err.find('\n', at);
        const size_t next = end == std::string::npos ? err.size() : end + 1;
        // Nine is the length of "warning: "; compare cuts the count short near the end of the
        // string.
        if (err.compare(at, 9, "warning: ") != 0) kept += err.substr(at, next - at);
        at = next;
    }
    return kept;
}

// Compares absolute timestamps, which is stricter than the gaps expectFrames checks.
void expectSameFrames(const std::vector<FakeFrame>& want, const std::vector<FakeFrame>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].id, got[i].id) << "frame " << i;
        EXPECT_EQ(want[i].data, got[i].data) << "frame " << i;
        EXPECT_EQ(want[i].timeUs, got[i].timeUs) << "frame " << i;
    }
}

// An image with something the loader ignores against the same image without
// it: the update differs only by its warning lines on stderr, all written
// before the first frame; status, stdout, frames and pauses are the same.
// (The plain image of the first case, an end record alone, has a warning of
// its own, which is left out of the comparison.)
TEST_F(Update, WarningsComeBeforeTheFirstFrameAndChangeNothingElse) {
    // Records at 0x0000 and 0x0040 make two pages.
    const std::string a = line(rec(0x0000, 0x10)), b = line(rec(0x0040, 0x20));
    const struct {
        const char* name;
        std::string image, plain;
        std::string warnings;
    } cases[] = {
        {"32-byte records only", wide(0) + wide(0x20) + EOF_LINE, EOF_LINE,
         "warning: " + nothingFlashed("2 data records") +
             "\nwarning: " + dropped("2 data records") + "\n"},
        {"a short record", a + shortRecord(0x10) + b + EOF_LINE, a + b + EOF_LINE,
         "warning: " + dropped("1 data record") + "\n"},
        {"a data line after the end-of-file record", a + line(EOF_LINE) + b, a + b + EOF_LINE,
         "warning: " + afterEnd("1 line") + "\n"},
        {"extended-address records", linear(0) + a + segment(0x1000) + b + linear(1) + EOF_LINE,
         a + b + EOF_LINE, "warning: " + extended("3 extended-address records") + "\n"},
    };
    for (const auto& c : cases) {
        for (uint32_t id : {0x1B070185u, 0u}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(id);
            const std::string odd = writeImage("kelto_update_odd.hex", c.image);
            const std::string plain = writeImage("kelto_update_plain.hex", c.plain);
            // The plain run goes first; each run resets the fakes, so the order does not change
            // the results.
            const UpdateRun want = runUpdate(id, plain);
            const UpdateRun got = runUpdate(id, odd);
            EXPECT_EQ(0, got.status);
            EXPECT_EQ(want.status, got.status);
            EXPECT_EQ(want.out, got.out);
            // The plain image's own warnings are stripped out, and the expected ones are put in
            // front.
            EXPECT_EQ(c.warnings + withoutWarnings(want.err), got.err);
            // The stderr size at the first frame equals the size of the warnings, so all of them,
            // and nothing else, come before the first frame.
            EXPECT_EQ(static_cast<off_t>(c.warnings.size()), got.errBeforeFirstFrame);
            expectSameFrames(want.sent, got.sent);
            EXPECT_EQ(want.sleeps, got.sleeps);
            std::remove(odd.c_str());
            std::remove(plain.c_str());
        }
    }
}

// A file the loader rejects gets its error only, whatever it counted
// before the bad line.
TEST_F(Update, RejectedFileGetsNoWarning) {
    const struct {
        std::string image;
        std::string err;
    } cases[] = {
        {linear(1) + wide(0) + line(EOF_LINE) + line(rec(0, 1)) + ":00000001FE\n",
         "Error in hex file #5\n"},
        {shortRecord(0) + "\n",
         "Incorrect file format of firmware file: {path}"
         "Error in firmware file. File processing cancelled.\n"},
    };
    for (const auto& c : cases) {
        const std::string path = writeImage("kelto_update_rejected.hex", c.image);
        std::string err = c.err;
        const size_t at = err.find("{path}");
        // Puts the written file's path in place of the six characters of {path}.
        if (at != std::string::npos) err.replace(at, 6, path);
        for (uint32_t id : {0x1B070185u, 0u}) {
            const UpdateRun run = runUpdate(id, path);
            EXPECT_EQ(kelto::FIRMWARE_FILE_REJECTED, run.status);
            EXPECT_EQ("somethings up\n", run.out);
            EXPECT_EQ(err, run.err);
            // runUpdate reset the fakes, so this covers this run only.
            expectBusUntouched();
        }
        std::remove(path.c_str());
    }
}

}  // namespace

// Requests to tool command lines, and finished runs to API documents.
#include "tools/operations.h"

#include <gtest/gtest.h>

#include "run_results.h"
#include "tools/run_report.h"
#include "tools/tool_facts.h"

namespace kelto::web {
namespace {

using nlohmann::json;

// One accepted request and what buildOperation must make of it: the tool arguments, the device IDs
// it claims, its time limit in milliseconds, and whether it is a lighting command.
struct Accepted {
    Request request;
    std::vector<std::string> args;
    std::vector<int> devices;
    int mandatedMs;
    bool lighting;
};

TEST(WebBuildOperation, AcceptedRequestsBecomeToolArguments) {
    // Device 0 gives just the action ("scan"), while a device puts its ID first ("3", "name"). A
    // write appends its value as text, so 255 becomes "255" and an empty name stays "". Writing
    // "id" claims both the old and the new ID, 12 and 20. "light" replaces the action with its
    // command and appends the values, so showrgb with 255, 64, 0 gives "3 showrgb 255 64 0".
    // Limits differ by kind and action, as 200 for a Lumabar scan and 1000 for a Torvexc one.
    const Accepted cases[] = {
        {{Kind::Lumabar, 0, "scan", false, {}}, {"scan"}, {}, 200, false},
        {{Kind::Torvexc, 0, "scan", false, {}}, {"scan"}, {}, 1000, false},
        {{Kind::Torvexc, 0, "version", false, {}}, {"version"}, {}, 0, false},
        {{Kind::Lumabar, 3, "name", false, {}}, {"3", "name"}, {3}, 1300, false},
        {{Kind::Torvexc, 59, "scan", false, {}}, {"59", "scan"}, {59}, 2000, false},
        {{Kind::Torvexc, 5, "versions", false, {}}, {"5", "versions"}, {5}, 2000, false},
        {{Kind::Lumabar, 3, "name", true, {{"value", "Left Bar"}}},
         {"3", "name", "Left Bar"},
         {3},
         1300,
         false},
        {{Kind::Lumabar, 3, "name", true, {{"value", ""}}}, {"3", "name", ""}, {3}, 1300, false},
        {{Kind::Torvexc, 5, "inverted", true, {{"value", 255}}},
         {"5", "inverted", "255"},
         {5},
         2000,
         false},
        {{Kind::Torvexc, 5, "blink", true, {{"seconds", 0}}},
         {"5", "blink", "0"},
         {5},
         1000,
         false},
        {{Kind::Lumabar, 12, "id", true, {{"new_id", 20}}},
         {"12", "id", "20"},
         {12, 20},
         600,
         false},
        {{Kind::Lumabar, 3, "light", true, {{"command", "showrgb"}, {"values", {255, 64, 0}}}},
         {"3", "showrgb", "255", "64", "0"},
         {3},
         200,
         true},
        {{Kind::Lumabar, 3, "light", true, {{"command", "reset"}}}, {"3", "reset"}, {3}, 200, true},
    };
    for (const Accepted& c : cases) {
        std::string error;
        std::optional<Operation> op = buildOperation(c.request, error);
        // The ASSERT ends the row before op is dereferenced, and prints the refusal.
        ASSERT_TRUE(op) << c.request.action << ": " << error;
        EXPECT_EQ(op->args, c.args);
        EXPECT_EQ(op->devices, c.devices);
        EXPECT_EQ(op->mandatedMs, c.mandatedMs) << c.request.action;
        EXPECT_EQ(op->lighting, c.lighting);
        // Every accepted row here expects JSON output exactly when it is not a lighting command.
        EXPECT_EQ(op->printsJson, !c.lighting);
    }
}

TEST(WebBuildOperation, RefusedRequestsSayWhy) {
    // Each row names a fragment the error must contain. A 9-byte name fails the 8-byte limit, and
    // 2.0 fails as not an integer though it is whole. 1 << 63 as unsigned fails the 0 to 255 range
    // rather than wrapping. "fade" with three values fails with a message naming 2, and an array
    // body fails as not a JSON object. A write of "scan" or "list" to a device cannot be written,
    // while one to device 0 is told to use GET.
    const std::pair<Request, const char*> cases[] = {
        {{Kind::Lumabar, 3, "name", true, {{"value", "123456789"}}}, "at most 8 bytes"},
        {{Kind::Lumabar, 3, "name", true, {{"value", "a\x7f"}}}, "control"},
        {{Kind::Lumabar, 3, "name", true, json::array()}, "JSON object"},
        {{Kind::Torvexc, 5, "brake", true, {{"value", 256}}}, "0 to 255"},
        {{Kind::Torvexc, 5, "brake", true, {{"value", -1}}}, "0 to 255"},
        {{Kind::Torvexc, 5, "brake", true, {{"value", 2.0}}}, "integer"},
        {{Kind::Torvexc, 5, "brake", true, {{"value", json::number_unsigned_t(1) << 63}}},
         "0 to 255"},
        {{Kind::Torvexc, 5, "scan", true, {{"value", 1}}}, "cannot be written"},
        {{Kind::Torvexc, 5, "id", true, {{"new_id", 0}}}, "1 to 59"},
        {{Kind::Lumabar, 3, "light", true, {{"command", "flash"}}}, "showrgb"},
        {{Kind::Lumabar, 3, "light", true, {{"command", "fade"}, {"values", {1, 2, 3}}}}, "2"},
        {{Kind::Lumabar, 3, "brake", false, {}}, "cannot be read"},
        {{Kind::Lumabar, 0, "scan", true, {}}, "GET"},
        {{Kind::Lumabar, 0, "list", true, {}}, "GET"},
        {{Kind::Torvexc, 5, "list", true, {}}, "cannot be written"},
    };
    for (const auto& [request, words] : cases) {
        std::string error;
        EXPECT_FALSE(buildOperation(request, error)) << request.action;
        // This is a substring check, so the rest of the message may change.
        EXPECT_NE(error.find(words), std::string::npos) << error;
    }
}

// A listing names its device after the word (`list 5`), claims no device,
// and may take its window and then the queries of every device it may hear.
TEST(WebBuildOperation, ListingsClaimNothingAndBoundEveryQuery) {
    struct Case {
        Request request;
        std::vector<std::string> args;
        // How many devices the listing's limit is figured for: 64 for device 0, and 1 for a named
        // device.
        int devices;  // the most it may list
    };
    // The device comes after the word: device 59 gives "list 59", and device 0 gives "list" alone.
    const Case cases[] = {
        {{Kind::Lumabar, 0, "list", false, {}}, {"list"}, 64},
        {{Kind::Torvexc, 0, "list", false, {}}, {"list"}, 64},
        {{Kind::Lumabar, 59, "list", false, {}}, {"list", "59"}, 1},
        {{Kind::Torvexc, 5, "list", false, {}}, {"list", "5"}, 1},
    };
    for (const Case& c : cases) {
        std::string error;
        std::optional<Operation> op = buildOperation(c.request, error);
        ASSERT_TRUE(op) << error;
        EXPECT_EQ(op->args, c.args);
        // A listing claims no device, even when it names one.
        EXPECT_TRUE(op->devices.empty());
        EXPECT_TRUE(op->listing && op->printsJson && !op->lighting);
        EXPECT_EQ(op->mandatedMs, listMs(c.request.kind, c.devices));
    }
    // The window, the name pause, then a receive timeout per 64 queries in
    // flight: 3 per lighting controller, 3 + 8 settings per motor controller.
    EXPECT_EQ(listMs(Kind::Lumabar, 1), 200 + 100 + 1000);
    // 64 Lumabar devices at 3 queries each make 192 queries, and 192 / 64 = 3 timeouts, so 3000
    // ms. A single device's 3 queries still cost one whole 1000.
    EXPECT_EQ(listMs(Kind::Lumabar, 64), 200 + 100 + 3 * 1000);
    EXPECT_EQ(listMs(Kind::Torvexc, 1), 1000 + 100 + 1000);
    // 64 Torvexc devices at 11 queries each make 704 queries, and 704 / 64 = 11 timeouts. One
    // device's 11 queries cost a single 1000, and the window is 1000 instead of Lumabar's 200.
    EXPECT_EQ(listMs(Kind::Torvexc, 64), 1000 + 100 + 11 * 1000);
}

// Only decimal digits with a value from 1 to 59 pass. Leading zeros are accepted ("07" is 7), but
// "00" is 0 and fails, as do signs, spaces, an exponent, trailing letters and 261.
TEST(WebParseDeviceId, DigitsFromOneTo59Only) {
    EXPECT_EQ(parseDeviceId("1"), 1);
    EXPECT_EQ(parseDeviceId("59"), 59);
    EXPECT_EQ(parseDeviceId("07"), 7);
    for (const char* bad : {"", "0", "60", "00", "261", "5x", "-1", "+5", " 5", "1e1"})
        EXPECT_FALSE(parseDeviceId(bad)) << bad;
}

// The limit is a sum of fixed waits plus 70 ms per unit of the fourth argument. By ID it is 1000 +
// 1020 + 200 + 64 * 70 + 1000 = 7700, with 60000 left out. On device 0 the fifth argument counts
// instead: 30000 + 200 + 2 * 70 + 1000 = 31340.
TEST(WebFirmwareOperation, TimeIsTheUpdatesOwnWaits) {
    Operation byId = firmwareOperation(Kind::Torvexc, 5, "/tmp/x.hex", 64, 60000);
    // By ID, the device comes first, then "firmware" and the path.
    EXPECT_EQ(byId.args, (std::vector<std::string>{"5", "firmware", "/tmp/x.hex"}));
    EXPECT_EQ(byId.mandatedMs, 1000 + 1020 + 200 + 64 * 70 + 1000);
    Operation recovery = firmwareOperation(Kind::Lumabar, 0, "/tmp/x.hex", 2, 30000);
    EXPECT_EQ(recovery.args, (std::vector<std::string>{"firmware", "/tmp/x.hex"}));
    // On device 0, no ID is given and no device is claimed.
    EXPECT_TRUE(recovery.devices.empty());
    EXPECT_EQ(recovery.mandatedMs, 30000 + 200 + 140 + 1000);
}

// What the dynamic loader prints when a tool's library is missing; it then
// ends with 127.
const std::string LOADER_TEXT =
    "kelto_lumabar: error while loading shared libraries: libFRC_NetworkCommunication.so: "
    "cannot open shared object file: No such file or directory";
// The status words for a 127 whose stderr ends in the loader's line: a fixed prefix followed by
// that line.
const std::string LOADER_WORDS = "the tool could not be started: " + LOADER_TEXT;
// A silent 127: the exec failed in a child that could not report it.
const char SILENT_127_WORDS[] =
    "the tool could not be started: its program file could not be run on this machine (a "
    "missing file, or a program built for another machine: an ARM program runs on a PC only "
    "under qemu-arm, as qemu-arm -L ROOT PROGRAM, or through a binfmt registration of qemu-arm)";

// Every string anywhere in the document, nested ones included, has each copy of the path replaced.
// The match is plain text, so "/s/jobs/1/image.hexx" becomes "front.hexx", and numbers are left as
// they are.
TEST(WebReportRun, HidePathReplacesEveryOccurrenceInEveryString) {
    json doc = {{"stderr", "Can not open /s/jobs/1/image.hex\nagain /s/jobs/1/image.hex\n"},
                {"error", "Can not open /s/jobs/1/image.hex"},
                {"args", {"3", "firmware", "front.hex"}},
                {"nested", {{"text", "/s/jobs/1/image.hexx"}}},
                {"exit_status", 26}};
    hidePath(doc, "/s/jobs/1/image.hex", "front.hex");
    EXPECT_EQ(doc["stderr"], "Can not open front.hex\nagain front.hex\n");
    EXPECT_EQ(doc["error"], "Can not open front.hex");
    EXPECT_EQ(doc["nested"]["text"], "front.hexx");
    EXPECT_EQ(doc["exit_status"], 26);
}

TEST(WebReportRun, StatusAndErrorText) {
    // Built through buildOperation as a read of Lumabar 3's "name", which prints JSON.
    Operation read = *[] {
        std::string e;
        return buildOperation({Kind::Lumabar, 3, "name", false, {}}, e);
    }();
    // A copy that differs only in being a lighting command with no JSON output, so the same runs
    // can be compared for both.
    Operation light = read;
    light.lighting = true;
    light.printsJson = false;
    // Built as an exit with status 0, then marked as not exited and timed out, so the report must
    // follow the flags and not the status.
    RunResult timedOut = exited(0, "");
    timedOut.exited = false, timedOut.timedOut = true;
    RunResult crashed = exited(0, "");
    crashed.exited = false, crashed.signal = 6;
    // A run ended by a signal and marked aborted counts as Stopped, not Failed.
    RunResult stopped = crashed;
    stopped.aborted = true, stopped.signal = 9;
    RunResult notStarted;
    notStarted.startError = "cannot start x: No such file or directory";
    // Its time limit, or the server's stop, came while it waited for its turn.
    RunResult neverInTurn;
    // This run has only timedOut and startError set. reportRun must report TimedOut and use
    // startError as the error, not the "was stopped" text.
    neverInTurn.timedOut = true;
    neverInTurn.startError = "kelto_lumabar did not finish within 1700 ms: it waited";
    RunResult stoppedWaiting;
    stoppedWaiting.aborted = true;
    stoppedWaiting.startError = "kelto_lumabar was not started because the server is shutting down";

    struct Case {
        Operation op;
        RunResult run;
        RunEnd end;
        bool ok;
        const char* error;  // null: no "error" member
        // The expected "status_text", which is checked on every row.
        const char* words;
    };
    // Exit 13 takes "error" from the JSON on stdout and its words from the status. Exit 26 with no
    // JSON takes the last stderr line. Exit 0 with text or an array fails as printing no JSON
    // object, yet keeps "success" as its words. Status 99 succeeds for the lighting copy with no
    // "error", but fails the read, whose error is then the status words. Signal 6 is named
    // "Aborted".
    const Case cases[] = {
        {read, exited(0, "{\"name\":\"Front\"}\n"), RunEnd::Succeeded, true, nullptr, "success"},
        {read, exited(13, "{\"error\":\"No response from Lumabar\"}\n"), RunEnd::Failed, false,
         "No response from Lumabar", "the device did not answer"},
        {read, exited(77, "{\"error\":\"A code added later\"}\n"), RunEnd::Failed, false,
         "A code added later", "the tool ended with status 77"},
        {read, exited(26, "somethings up\n", "Error in hex file #3\n"), RunEnd::Failed, false,
         "Error in hex file #3", "the firmware file was rejected; nothing was sent"},
        {read, exited(0, "garbage"), RunEnd::Failed, false, "kelto_lumabar printed no JSON object",
         "success"},
        {read, exited(0, "[1]"), RunEnd::Failed, false, "kelto_lumabar printed no JSON object",
         "success"},
        {light, exited(99, ""), RunEnd::Succeeded, true, nullptr, "lighting command sent"},
        {read, exited(99, ""), RunEnd::Failed, false, "lighting command sent",
         "lighting command sent"},
        {read, timedOut, RunEnd::TimedOut, false,
         "kelto_lumabar did not finish within 1700 ms and was stopped",
         "stopped at its time limit"},
        {read, crashed, RunEnd::Failed, false, "kelto_lumabar was ended by signal 6 (Aborted)",
         "ended by a signal"},
        {read, stopped, RunEnd::Stopped, false,
         "kelto_lumabar was stopped because the server is shutting down",
         "stopped: the server is shutting down"},
        {read, notStarted, RunEnd::NotStarted, false, "cannot start x: No such file or directory",
         "could not be started"},
        {read, neverInTurn, RunEnd::TimedOut, false,
         "kelto_lumabar did not finish within 1700 ms: it waited", "stopped at its time limit"},
        {read, stoppedWaiting, RunEnd::Stopped, false,
         "kelto_lumabar was not started because the server is shutting down",
         "stopped: the server is shutting down"},
        {read, exited(127, "", LOADER_TEXT + "\n"), RunEnd::Failed, false, LOADER_TEXT.c_str(),
         LOADER_WORDS.c_str()},
        {read, exited(127, ""), RunEnd::Failed, false, SILENT_127_WORDS, SILENT_127_WORDS},
    };
    for (const Case& c : cases) {
        // 1700 is the limit that appears in the timed-out messages.
        RunReport r = reportRun(c.op, c.run, 1700);
        EXPECT_EQ(r.end, c.end) << r.doc;
        EXPECT_EQ(r.doc["ok"], c.ok) << r.doc;
        EXPECT_EQ(r.doc["status_text"], c.words) << r.doc;
        // An accepted run must carry no "error" member at all.
        if (c.error)
            EXPECT_EQ(r.doc["error"], c.error) << r.doc;
        else
            EXPECT_FALSE(r.doc.contains("error")) << r.doc;
    }
}

// A known status has its own words; an unknown one, 77, gets the generic "ended with status"
// wording.
TEST(WebStatusWords, KnownAndUnknownCodes) {
    EXPECT_EQ(statusWords(10), "the device is not on the bus");
    EXPECT_EQ(statusWords(31), "the name is longer than 8 bytes");
    EXPECT_EQ(statusWords(77), "the tool ended with status 77");
}

// 127 is no tool's status: the tool never ran. The words say why, from the
// last line of standard error, or give the likely cause when there is none.
TEST(WebStatusWords, ARunThatEndedWith127CouldNotStart) {
    const struct {
        int status;
        std::string err;
        std::string words;
    } cases[] = {
        {127, LOADER_TEXT + "\n", LOADER_WORDS},
        {127, "status: 0\r\n" + LOADER_TEXT + "\r\n\n", LOADER_WORDS},
        {127, "", SILENT_127_WORDS},
        {127, "\n\n", SILENT_127_WORDS},
        {10, LOADER_TEXT + "\n", "the device is not on the bus"},
        {126, "", "the tool ended with status 126"},
    };
    for (const auto& c : cases) {
        // runStatusWords takes the whole run because a 127 reads stderr, while for status 10 the
        // loader text in stderr is ignored. "status: 0\r\n" plus the loader line plus "\r\n\n"
        // still gives the loader words, from the last non-empty line with its "\r" dropped. "\n\n"
        // has no line, so it gets the silent wording.
        RunResult r = exited(c.status, "", c.err);
        EXPECT_EQ(runStatusWords(r), c.words) << c.status << " " << c.err;
    }
    // Given only the status, 127 has no stderr to read and gets the generic words.
    EXPECT_EQ(statusWords(127), "the tool ended with status 127");
    // Trailing empty lines and the "\r" are dropped, so "a\nb\r\n\n" gives "b"; a single line
    // without a newline is itself, and "" stays "".
    EXPECT_EQ(lastLine("a\nb\r\n\n"), "b");
    EXPECT_EQ(lastLine("one"), "one");
    EXPECT_EQ(lastLine(""), "");
}

// "ids" is a comma list, with spaces around each ID trimmed and the order kept as given ("5,4"
// stays 5, 4). Each ID follows parseDeviceId's rules, so "04" is 4 and "+4" fails. A repeat, an
// empty piece ("4,,5" or "4,"), and a missing or blank field are refused.
TEST(WebParseBatchIds, CheckedInTheirOrder) {
    struct Case {
        const char* ids;  // nullptr: no field
        std::vector<int> want;
        // "" marks an accepted row; otherwise this is the text the error must start with.
        const char* error;
    };
    const Case cases[] = {
        {"4,5", {4, 5}, ""},
        {" 5 , 4 ", {5, 4}, ""},
        {"59", {59}, ""},
        {nullptr, {}, "give the devices as the form field \"ids\""},
        {" ", {}, "give the devices"},
        {"4,4", {}, "ids: 4 is given twice"},
        {"4,,5", {}, "ids: \"\" is not a device ID (1 to 59)"},
        {"4,", {}, "ids: \"\" is not"},
        {"0", {}, "ids: \"0\" is not"},
        {"60", {}, "ids: \"60\" is not"},
        {"04", {4}, ""},
        {"+4", {}, "ids: \"+4\" is not"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> fields;
        if (c.ids) fields["ids"] = c.ids;
        std::string error;
        std::optional<std::vector<int>> ids = parseBatchIds(fields, error);
        // A non-empty expected error means the row must be refused.
        if (*c.error) {
            EXPECT_FALSE(ids) << c.ids;
            // rfind from position 0 returns 0 only when the error starts with the expected text.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        } else {
            ASSERT_TRUE(ids) << c.ids << ": " << error;
            EXPECT_EQ(*ids, c.want);
        }
    }
}

}  // namespace
}  // namespace kelto::web

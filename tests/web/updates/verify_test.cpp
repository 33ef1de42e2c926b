// The supervisor's verdict on a finished tool run, what it reads from a
// listing, and a batch's verdict from its devices'.
#include "updates/verify.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "run_results.h"

namespace kelto::web {
namespace {

using nlohmann::json;

TEST(WebVerify, ToolRunsGiveTheirOwnVerdictAndOnlyZeroIsListed) {
    RunResult killed;
    killed.started = true;
    killed.signal = 9;
    RunResult timedOut = killed;
    timedOut.timedOut = true;
    RunResult unstarted;
    struct Case {
        RunResult run;
        std::optional<std::string> verdict;
    };
    // Of these cases only exit 0 gives no verdict. Exits 26 and 32 have verdicts of their own, and
    // any other exit, a kill, a timeout or a run that never started is tool_failed.
    const Case cases[] = {
        {exited(0), std::nullopt},   {exited(26), "rejected"}, {exited(32), "busy"},
        {exited(10), "tool_failed"}, {killed, "tool_failed"},  {timedOut, "tool_failed"},
        {unstarted, "tool_failed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolVerdict(c.run), c.verdict) << c.run.exitStatus << " " << c.run.signal;
}

TEST(WebVerify, ListingsAreReadWithoutTrustingTheirShape) {
    // The listing mixes a full entry, a string ID, a null firmware and an entry that is not an
    // object.
    json listing = json::parse(
        R"({"list":[{"id":3,"firmware":"2.1","hardware":"1.0","bootloader":"1.5","name":"F"},
                    {"id":"7"},{"id":9,"firmware":null},"junk"]})");
    // Only the three version fields come back; the name is left out.
    EXPECT_EQ(listedVersions(listing, 3),
              json::parse(R"({"firmware":"2.1","hardware":"1.0","bootloader":"1.5"})"));
    // Missing or null versions come back as null, and the entry still counts.
    EXPECT_EQ(listedVersions(listing, 9),
              json::parse(R"({"firmware":null,"hardware":null,"bootloader":null})"));
    EXPECT_TRUE(listedVersions(listing, 7).is_null());  // "7" is no ID
    // Only entries with an integer ID count, so "7" and "junk" are skipped.
    EXPECT_EQ(listedIds(listing), (std::set<int>{3, 9}));
    // Null, an array, a list that is not an array and an error object each give null versions and
    // no IDs.
    for (const json& other : {json(), json::array(), json::parse(R"({"list":5})"),
                              json::parse(R"({"error":"No devices found"})")}) {
        EXPECT_TRUE(listedVersions(other, 3).is_null()) << other;
        EXPECT_TRUE(listedIds(other).empty()) << other;
    }
}

TEST(WebVerify, WordsSayWhatHappenedAndWhatToDo) {
    json versions = json::parse(R"({"firmware":"2.1","hardware":"1.0","bootloader":"1.5"})");
    RunResult ok = exited(0);
    EXPECT_EQ(outcomeWords("verified", "Lumabar", 5, ok, versions),
              "Lumabar 5 is back with firmware 2.1 (hardware 1.0, bootloader 1.5).");
    EXPECT_EQ(outcomeWords("not_back", "Lumabar", 5, ok, json()),
              "Lumabar 5 did not come back after the update: it may sit in its bootloader. "
              "Use the recovery form with the same image.");
    // For exit 10 the words explain the failure as the device not being on the bus.
    std::string failed = outcomeWords("tool_failed", "TorvexC", 4, exited(10), json());
    EXPECT_NE(failed.find("The update of TorvexC 4 failed (the device is not on the bus"),
              std::string::npos)
        << failed;
    // With exit 127 the tool's stderr, without its trailing newline, goes inside the parentheses
    // as the reason it could not start.
    RunResult unstarted = exited(127);
    unstarted.err = "kelto_torvexc: error while loading shared libraries: libx.so: cannot open\n";
    failed = outcomeWords("tool_failed", "TorvexC", 4, unstarted, json());
    // rfind from position 0 checks a prefix only; more words follow the colon.
    EXPECT_EQ(failed.rfind("The update of TorvexC 4 failed (the tool could not be started: "
                           "kelto_torvexc: error while loading shared libraries: libx.so: cannot "
                           "open): ",
                           0),
              0u)
        << failed;
    // Several IDs are joined with ", " after the plural of the kind's name.
    EXPECT_EQ(recoveryWords("Lumabar", json::parse(R"([{"id":7},{"id":9}])")),
              "Lumabars 7, 9 came back after the recovery.");
    EXPECT_EQ(recoveryWords("Lumabar", json::array()).rfind("No Lumabar came back", 0), 0u);
}

TEST(WebVerify, ABatchIsVerifiedOnlyWhenEveryDeviceIs) {
    // Builds a device entry whose words are its outcome followed by a period.
    auto device = [](int id, const char* outcome) {
        return json{
            {"id", id}, {"outcome", outcome}, {"outcome_words", std::string(outcome) + "."}};
    };
    // The first device that is not verified decides the batch's outcome and words. "The devices
    // after it were not updated." is added only when a skipped device follows; if none fails, the
    // words list every ID.
    const struct {
        json devices;
        const char* outcome;
        const char* words;
    } cases[] = {
        {json::array({device(4, "verified"), device(5, "verified")}), "verified",
         "Every device was updated and came back: 4, 5."},
        {json::array({device(4, "not_back"), device(5, "skipped")}), "not_back",
         "not_back. The devices after it were not updated."},
        {json::array({device(4, "verified"), device(5, "tool_failed")}), "tool_failed",
         "tool_failed."},
        {json::array({device(4, "verified"), device(5, "rejected"), device(6, "skipped")}),
         "rejected", "rejected. The devices after it were not updated."},
    };
    for (const auto& c : cases) {
        json verdict = batchVerdict(c.devices);
        EXPECT_EQ(verdict["outcome"], c.outcome) << c.devices;
        EXPECT_EQ(verdict["outcome_words"], c.words) << c.devices;
        // The devices array is returned unchanged beside the verdict.
        EXPECT_EQ(verdict["devices"], c.devices);
    }
}

TEST(WebVerify, TheBootloaderThatAnsweredARecoveryIsReadFromTheToolsLastVersionLine) {
    const json v17 = json::parse(R"({"bootloader":"1.0","firmware":"1.7","hardware":"1.0"})");
    // The last line of the form "bN.N fN.N hN.N" counts, even when other lines follow it. A
    // leading space, extra words, a missing field, a leading zero or a minus sign make a line not
    // count, and with no such line the result is null.
    const struct {
        const char* err;
        json versions;
    } cases[] = {
        {"status: 0\n\r|\r/\r-\nb1.0 f1.7 h1.0\nEntered boot mode\n", v17},
        {"\nb2.0 f2.0 h2.0\n\nb1.0 f1.7 h1.0", v17},  // the last line says it
        {"\nb255.255 f0.0 h9.12\n",
         json::parse(R"({"bootloader":"255.255","firmware":"0.0","hardware":"9.12"})")},
        {"Entered boot mode\n", json()},
        {"\nb1.0 f1.7\n", json()},
        {"\nb1.0 f1.7 h1.0 and more\n", json()},
        {"\n b1.0 f1.7 h1.0\n", json()},
        {"\nb01.0 f1.7 h1.0\n", json()},
        {"\nb-1.0 f1.7 h1.0\n", json()},
        {"", json()},
    };
    for (const auto& c : cases) EXPECT_EQ(bootloaderVersions(c.err), c.versions) << c.err;
}

// A listing of devices {id, bootloader, firmware, hardware}.
json listingOf(std::initializer_list<std::tuple<int, const char*, const char*, const char*>> ds) {
    json list = json::array();
    // Each tuple becomes one object, and the array is wrapped under "list" as listedIds and
    // listedVersions expect.
    for (const auto& [id, b, f, h] : ds)
        list.push_back({{"id", id}, {"bootloader", b}, {"firmware", f}, {"hardware", h}});
    return {{"list", list}};
}

TEST(WebVerify, ARecoveryIsVerifiedOnlyByOneNewcomerWithTheFlashedDevicesVersions) {
    const json flashed = json::parse(R"({"bootloader":"1.5","firmware":"1.7","hardware":"1.1"})");
    const std::set<int> three = {3};
    // before is the IDs listed before the recovery, nullopt when that listing failed; flashed is
    // the versions the tool printed, null when none. "verified" needs exactly one newcomer with
    // all three versions equal to flashed. A newcomer with another bootloader or hardware does not
    // spoil it, but one with the same bootloader and hardware and another firmware makes it
    // "unknown".
    const struct {
        const char* what;
        std::optional<std::set<int>> before;
        json flashed;
        json after;
        const char* outcome;
        std::vector<int> cameBack;
        const char* words;  // a part of outcome_words
    } cases[] = {
        {"the device alone",
         three,
         flashed,
         listingOf({{3, "1.0", "1.0", "1.0"}, {7, "1.5", "1.7", "1.1"}}),
         "verified",
         {7},
         "Lumabar 7 came back after the recovery."},
        {"beside a newcomer of other versions",
         three,
         flashed,
         listingOf({{3, "1.0", "1.0", "1.0"}, {7, "1.5", "1.7", "1.1"}, {25, "1.0", "1.0", "1.0"}}),
         "verified",
         {7},
         "Lumabar 7 came back"},
        {"an ID changed meanwhile, the device not back",
         three,
         flashed,
         listingOf({{25, "1.0", "1.0", "1.0"}}),
         "not_back",
         {},
         "No Lumabar came back"},
        {"nobody heard before or after",
         std::set<int>{},
         flashed,
         json{{"list", json::array()}},
         "not_back",
         {},
         "No Lumabar came back"},
        {"the listing after failed", three, flashed, json(), "not_back", {}, "No Lumabar"},
        {"one already there before",
         std::set<int>{7},
         flashed,
         listingOf({{7, "1.5", "1.7", "1.1"}}),
         "not_back",
         {},
         "No Lumabar came back"},
        {"two with its versions",
         three,
         flashed,
         listingOf({{7, "1.5", "1.7", "1.1"}, {25, "1.5", "1.7", "1.1"}}),
         "unknown",
         {7, 25},
         "Lumabars 7, 25 appeared after the recovery, but which of them, if any, is the one it "
         "flashed cannot be told: more than one answers with the versions the bootloader it "
         "found gave (bootloader 1.5, firmware 1.7, hardware 1.1). Check them on the bus before "
         "relying on them."},
        {"its bootloader and hardware, another firmware",
         three,
         flashed,
         listingOf({{25, "1.5", "2.0", "1.1"}}),
         "unknown",
         {},
         "Lumabar 25 appeared"},
        {"the same, beside one with every version",
         three,
         flashed,
         listingOf({{7, "1.5", "1.7", "1.1"}, {25, "1.5", "2.0", "1.1"}}),
         "unknown",
         {7},
         "Lumabars 7, 25 appeared"},
        {"the bus not listed before",
         std::nullopt,
         flashed,
         listingOf({{7, "1.5", "1.7", "1.1"}}),
         "unknown",
         {7},
         "could not be listed before"},
        {"not listed before, nobody with its versions",
         std::nullopt,
         flashed,
         listingOf({{3, "1.0", "1.0", "1.0"}}),
         "not_back",
         {},
         "No Lumabar came back"},
        {"no versions printed by the tool",
         three,
         json(),
         listingOf({{3, "1.0", "1.0", "1.0"}, {7, "1.5", "1.7", "1.1"}}),
         "unknown",
         {},
         "Lumabar 7 appeared"},
        {"no versions printed, nobody new",
         three,
         json(),
         listingOf({{3, "1.0", "1.0", "1.0"}}),
         "not_back",
         {},
         "No Lumabar came back"},
    };
    // came_back holds the IDs matching flashed in every version: only newcomers when before is
    // known, any such ID when it is not.
    for (const auto& c : cases) {
        const json verdict = recoveryVerdict("Lumabar", {c.before, c.flashed, c.after});
        EXPECT_EQ(verdict["outcome"], c.outcome) << c.what << ": " << verdict;
        std::vector<int> ids;
        for (const json& d : verdict["came_back"]) ids.push_back(d["id"]);
        EXPECT_EQ(ids, c.cameBack) << c.what;
        const std::string words = verdict["outcome_words"];
        EXPECT_NE(words.find(c.words), std::string::npos) << c.what << ": " << words;
    }
    // For the single match, each came_back entry also carries the versions it matched.
    const json one = recoveryVerdict(
        "Lumabar",
        {three, flashed, listingOf({{3, "1.0", "1.0", "1.0"}, {7, "1.5", "1.7", "1.1"}})});
    EXPECT_EQ(one["came_back"], json::parse(R"([{"id":7,"versions":{"bootloader":"1.5",
                                                "firmware":"1.7","hardware":"1.1"}}])"));
}

}  // namespace
}  // namespace kelto::web

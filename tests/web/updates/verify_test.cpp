// The supervisor's verdict on a finished tool run, what it reads from a
// listing, and a batch's verdict from its devices'.
#include "updates/verify.h"

#include <gtest/gtest.h>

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
    const Case cases[] = {
        {exited(0), std::nullopt},   {exited(26), "rejected"}, {exited(32), "busy"},
        {exited(10), "tool_failed"}, {killed, "tool_failed"},  {timedOut, "tool_failed"},
        {unstarted, "tool_failed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolVerdict(c.run), c.verdict) << c.run.exitStatus << " " << c.run.signal;
}

TEST(WebVerify, ListingsAreReadWithoutTrustingTheirShape) {
    json listing = json::parse(
        R"({"list":[{"id":3,"firmware":"2.1","hardware":"1.0","bootloader":"1.5","name":"F"},
                    {"id":"7"},{"id":9,"firmware":null},"junk"]})");
    EXPECT_EQ(listedVersions(listing, 3),
              json::parse(R"({"firmware":"2.1","hardware":"1.0","bootloader":"1.5"})"));
    EXPECT_EQ(listedVersions(listing, 9),
              json::parse(R"({"firmware":null,"hardware":null,"bootloader":null})"));
    EXPECT_TRUE(listedVersions(listing, 7).is_null());  // "7" is no ID
    EXPECT_EQ(listedIds(listing), (std::set<int>{3, 9}));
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
    std::string failed = outcomeWords("tool_failed", "TorvexC", 4, exited(10), json());
    EXPECT_NE(failed.find("The update of TorvexC 4 failed (the device is not on the bus"),
              std::string::npos)
        << failed;
    RunResult unstarted = exited(127);
    unstarted.err = "kelto_torvexc: error while loading shared libraries: libx.so: cannot open\n";
    failed = outcomeWords("tool_failed", "TorvexC", 4, unstarted, json());
    EXPECT_EQ(failed.rfind("The update of TorvexC 4 failed (the tool could not be started: "
                           "kelto_torvexc: error while loading shared libraries: libx.so: cannot "
                           "open): ",
                           0),
              0u)
        << failed;
    EXPECT_EQ(recoveryWords("Lumabar", json::parse(R"([{"id":7},{"id":9}])")),
              "Lumabars 7, 9 came back after the recovery.");
    EXPECT_EQ(recoveryWords("Lumabar", json::array()).rfind("No Lumabar came back", 0), 0u);
}

TEST(WebVerify, ABatchIsVerifiedOnlyWhenEveryDeviceIs) {
    auto device = [](int id, const char* outcome) {
        return json{
            {"id", id}, {"outcome", outcome}, {"outcome_words", std::string(outcome) + "."}};
    };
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
        EXPECT_EQ(verdict["devices"], c.devices);
    }
}

}  // namespace
}  // namespace kelto::web

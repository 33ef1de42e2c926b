// command.json both ways: what the server writes for each kind of update is
// what the supervisor reads back, and a document of another shape is
// refused rather than half read.
#include "updates/update_command.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "updates/job_files.h"

namespace kelto::web {
namespace {

using nlohmann::json;

// The settings shared by all three cases; the recovery case uses them without setting a device and
// expects a step for device 0.
UpdateStart lumabarUpdate() {
    UpdateStart update;
    update.kind = Kind::Lumabar;
    update.program = "/usr/bin/kelto_lumabar";
    update.pages = 2;
    update.searchMs = 60000;
    update.marginMs = 5000;
    update.listMs = 6300;
    update.listAllMs = 8300;
    return update;
}

TEST(WebUpdateCommand, WhatTheServerWritesTheSupervisorReads) {
    UpdateStart byId = lumabarUpdate();
    byId.device = 3;
    UpdateStart recovery = lumabarUpdate();
    UpdateStart batch = lumabarUpdate();
    // Two batch devices give two steps, one per device, in this order.
    batch.batch = {4, 5};
    const struct {
        UpdateStart update;
        std::vector<int> devices;
        std::vector<std::string> firstArgs;  // after the program
        bool batch;
    } cases[] = {
        {byId, {3}, {"3", "firmware", "/s/image.hex"}, false},
        {recovery, {0}, {"firmware", "/s/image.hex"}, false},
        {batch, {4, 5}, {"4", "firmware", "/s/image.hex"}, true},
    };
    // Each case goes from server to supervisor: commandDocument, writeJsonFile into the same
    // directory, then readCommand.
    ScratchDir dir("kelto-command");
    for (const auto& c : cases) {
        json doc = commandDocument(c.update, "/s/image.hex");
        std::string error;
        ASSERT_TRUE(writeJsonFile(dir.path(), JOB_COMMAND, doc, error)) << error;
        Command read;
        ASSERT_TRUE(readCommand(dir.path(), read)) << doc;
        ASSERT_EQ(read.steps.size(), c.devices.size()) << doc;
        for (size_t i = 0; i < c.devices.size(); ++i) {
            EXPECT_EQ(read.steps[i].device, c.devices[i]);
            EXPECT_EQ(read.steps[i].argv[0], "/usr/bin/kelto_lumabar");
            // Each step's limit must exceed the 5000 ms margin alone.
            EXPECT_GT(read.steps[i].limitMs, c.update.marginMs);
        }
        // Only the first step's arguments are compared: the device number first unless it is a
        // recovery, then "firmware" and the image path.
        std::vector<std::string> args(read.steps[0].argv.begin() + 1, read.steps[0].argv.end());
        EXPECT_EQ(args, c.firstArgs);
        EXPECT_EQ(read.batch, c.batch);
        EXPECT_EQ(read.deviceName, "Lumabar");
        EXPECT_EQ(read.listMs, 6300);
        EXPECT_EQ(read.listAllMs, 8300);
        // The top-level argv and limit_ms repeat the first step's, the form readCommand also
        // accepts without "steps".
        EXPECT_EQ(doc["argv"], doc["steps"][0]["argv"]);
        EXPECT_EQ(doc["limit_ms"], doc["steps"][0]["limit_ms"]);
    }
    EXPECT_EQ(commandDocument(recovery, "/s/image.hex")["limit_ms"],
              commandDocument(recovery, "/s/image.hex")["steps"][0]["limit_ms"]);
    // A recovery's limit exceeds its 60000 ms search time.
    EXPECT_GT(commandDocument(recovery, "/s/image.hex")["limit_ms"].get<int>(), 60000);
}

TEST(WebUpdateCommand, OtherShapesAreRefusedOrReadAsOneStep) {
    // A valid step; the cases below use it as is or break one of its fields.
    const json step = {{"device", 3}, {"argv", {"/usr/bin/kelto_lumabar", "3"}}, {"limit_ms", 900}};
    // Refused shapes: a limit of 0, an empty argv, an argv holding a number, a step that is not an
    // object, and an argv that is a string.
    const struct {
        json doc;
        bool read;
        size_t steps;
    } cases[] = {
        {{{"steps", {step}}}, true, 1},
        {step, true, 1},  // without "steps": its argv and limit_ms are the only step
        {{{"steps", {step, step}}, {"batch", true}}, true, 2},
        {{{"steps", {{{"argv", {"x"}}, {"limit_ms", 0}}}}}, false, 0},
        {{{"steps", {{{"argv", json::array()}, {"limit_ms", 900}}}}}, false, 0},
        {{{"steps", {{{"argv", {"x", 3}}, {"limit_ms", 900}}}}}, false, 0},
        {{{"steps", {"x"}}}, false, 0},
        {{{"argv", "kelto_lumabar"}, {"limit_ms", 900}}, false, 0},
    };
    ScratchDir dir("kelto-command");
    for (const auto& c : cases) {
        std::string error;
        // Every document is written first, so the outcome depends only on readCommand's checks.
        ASSERT_TRUE(writeJsonFile(dir.path(), JOB_COMMAND, c.doc, error)) << error;
        Command read;
        EXPECT_EQ(readCommand(dir.path(), read), c.read) << c.doc;
        if (c.read) {
            EXPECT_EQ(read.steps.size(), c.steps) << c.doc;
        }
    }
    Command none;
    // A directory with no command.json reads as false.
    EXPECT_FALSE(readCommand(dir.path() + "/missing", none));
}

}  // namespace
}  // namespace kelto::web

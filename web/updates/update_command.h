// command.json: the tool runs of an update, as the server writes them for
// the update's supervisor (server process: commandDocument) and as the
// supervisor reads them back (supervisor process: readCommand). job_files.h
// shows the whole document.
//
//   UpdateStart update;  update.kind = Kind::Lumabar;  update.device = 3;
//   update.program = "/usr/bin/kelto_lumabar";  update.pages = 12;  update.marginMs = 5000;  ...
//   commandDocument(update, "STATE/jobs/ID/image.hex")
//     -> {"argv": [the first step's], "limit_ms": 10470, "batch": false,
//         "steps": [{"device": 3, "argv": ["/usr/bin/kelto_lumabar", "3", "firmware",
//                    "STATE/jobs/ID/image.hex"], "limit_ms": 10470}],
//         "device_name": "Lumabar", "list_ms": 1800, "list_all_ms": 3800}
//   readCommand("STATE/jobs/ID", command) -> true; command.steps[0].argv[1] == "3"
#ifndef KELTO_WEB_UPDATES_UPDATE_COMMAND_H
#define KELTO_WEB_UPDATES_UPDATE_COMMAND_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/tool_facts.h"

namespace kelto::web {

// What the server asks for when it starts an update, set member by member:
//   UpdateStart update;  update.kind = Kind::Lumabar;  update.device = 3;  ...
struct UpdateStart {
    Kind kind = Kind::Lumabar;
    int device = 0;          // the device by its ID; 0: the recovery form, or a batch
    std::vector<int> batch;  // a batch's devices in order; empty otherwise
    std::string program;     // the tool's program file
    int pages = 0;           // of the checked image
    std::string fileName;    // as uploaded; shown in place of the image's path
    nlohmann::json check;    // kelto_hexcheck's summary of the image
    std::string bootcheck;   // what the bootloader check said ("clear", ...); "" when none ran
    int searchMs = 0;        // how long a recovery update may search for its device
    int marginMs = 0;        // added to each run's own waits for its time limit
    int listMs = 0;          // the time limit of `list ID`, to verify a device by its ID
    int listAllMs = 0;       // the time limit of `list`, to verify the recovery form
};

// One tool run of command.json: the device it updates (0: the recovery
// form), its argument vector and time limit.
struct Step {
    int device = 0;
    std::vector<std::string> argv;
    int limitMs = 0;
};

// What command.json asks for: the steps in order (a batch has several), the
// kind's device name for the outcome's words, and the time limits of a
// listing of one device and of the whole bus. Without "steps" (written by an
// older server) argv and limit_ms are its only step, and nothing is verified.
struct Command {
    std::vector<Step> steps;
    std::string deviceName;
    int listMs = 0;
    int listAllMs = 0;
    bool batch = false;
};

// The devices an update holds while it runs: its device, a batch's devices,
// or for the recovery form (neither) every ID of its kind, MIN_DEVICE_ID to
// MAX_DEVICE_ID. The device a recovery flashes comes back on an ID of its
// own that nobody knows before; a write to any device of the kind meanwhile
// (an ID change above all) could make another device look like it.
std::vector<int> claimedDevices(int device, const std::vector<int>& batch);

// command.json for an update: one step per device of a batch, else one
// for its device (0: the recovery form), each within the contract's waits
// for it and the margin.
nlohmann::json commandDocument(const UpdateStart& update, const std::string& imagePath);

// The job's command.json; false when it is missing or not of this shape.
bool readCommand(const std::string& jobDir, Command& command);

}  // namespace kelto::web

#endif

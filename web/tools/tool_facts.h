// The tools as kelto_web knows them, read from their own contract headers:
// each kind's program, presence window, lighting commands and settings, the
// device IDs a path may name, plain words for every exit status, and the
// document of all this that the page reads (GET /api/contract), so that the
// page repeats none of it.
//
//   parseKind("torvexc")            -> Kind::Torvexc
//   toolInfo(Kind::Lumabar).program -> "kelto_lumabar"
//   lightingValues("fade")          -> 2;   lightingValues("flash") -> nullopt
//   isSetting(Kind::Torvexc, "brake") -> true
//   statusWords(32) -> "another firmware update of this device kind is running on the bus; ..."
//   runStatusWords(run ended with 127, stderr "kelto_lumabar: error while loading shared
//                  libraries: libFRC_NetworkCommunication.so: cannot open shared object ...")
//     -> "the tool could not be started: kelto_lumabar: error while loading shared libraries: ..."
#ifndef KELTO_WEB_TOOLS_TOOL_FACTS_H
#define KELTO_WEB_TOOLS_TOOL_FACTS_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/process.h"

namespace kelto::web {

enum class Kind { Lumabar, Torvexc };

struct ToolInfo {
    const char* kind;     // "lumabar", "torvexc": the API's word for it
    const char* program;  // "kelto_lumabar", ...
    const char* device;   // "Lumabar", ...: the device's name for people
    int presenceMs;       // the tool's presence window and scan time
};

const ToolInfo& toolInfo(Kind kind);
std::optional<Kind> parseKind(const std::string& word);

// A device ID in a path: decimal digits only, in the tools' ID range.
std::optional<int> parseDeviceId(const std::string& text);

// How many values the lighting command `word` takes; nothing for a word that
// is not a lighting command.
std::optional<int> lightingValues(const std::string& word);

// The lighting commands' words, for a message that lists them.
std::string lightingWords();

// One of the motor controller's one-byte settings, readable and writable.
bool isSetting(Kind kind, const std::string& word);

// The motor controller's settings, in the tool's order.
std::vector<std::string> torvexcSettings();

// Plain words for a tool's exit status; a status no tool ends with gets
// "the tool ended with status N", so that whatever the tool said still
// reaches the reader through its own "error" text.
std::string statusWords(int status);

// The exit status of a program that never ran: the dynamic loader's when a
// library it needs is missing (it says why on standard error), and that of
// the child of posix_spawn when the exec fails where the failure cannot be
// reported back to the caller, as under qemu-user (silently). No tool ends
// with it.
constexpr int NOT_STARTED_STATUS = 127;

// The last non-empty line of a program's output ("" for none).
//   lastLine("status: 0\nError in hex file #3\n") -> "Error in hex file #3"
std::string lastLine(const std::string& text);

// Plain words for the exit status of a run that exited: statusWords, except
// for NOT_STARTED_STATUS, "the tool could not be started: " and why: the last
// line of its standard error, or, when it printed nothing, that its program
// file could not be run on this machine.
std::string runStatusWords(const RunResult& run);

// GET /api/contract: the device ID range, the longest name, the largest
// value, per kind its program, device name, presence window, lighting
// commands and settings, and the words of every exit status. Per kind also
// "lighting_labels" ({"showrgb": ["red", "green", "blue"], ...}) and
// "setting_words" ({"brake": {"meaning": "...", "on_off": true}, ...}), each
// empty for the kind without lighting commands or settings.
nlohmann::json contractDocument();

}  // namespace kelto::web

#endif

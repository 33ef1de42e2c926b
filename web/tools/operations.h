// What the API may ask of the tools: a checked request becomes one tool run
// (its arguments, the devices it addresses and how long it may take); a
// finished run becomes the API's document in tools/run_report.h.
//
//   Request{Kind::Torvexc, 5, "brake", true, {{"value", 1}}}
//     -> Operation{args {"5", "brake", "1"}, devices {5}, mandatedMs 2000, printsJson}
//   Request{Kind::Lumabar, 3, "name", true, {{"value", "far too long"}}}
//     -> refused: "name: at most 8 bytes (UTF-8), got 12"
//   Request{Kind::Torvexc, 5, "list", false, {}}
//     -> Operation{args {"list", "5"}, devices {}, mandatedMs listMs(Torvexc, 1), listing}
#ifndef KELTO_WEB_TOOLS_OPERATIONS_H
#define KELTO_WEB_TOOLS_OPERATIONS_H

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/tool_facts.h"

namespace kelto::web {

struct Request {
    Kind kind;
    int device;          // 0: the bus (scan, version)
    std::string action;  // "scan", "version", "list", "name", "brake", "blink", "id", "light", ...
    bool write;          // POST with `body`, not GET
    nlohmann::json body;
};

struct Operation {
    Kind kind;
    std::vector<std::string> args;  // after the program name
    std::vector<int> devices;       // device IDs it addresses, held while it runs
    int mandatedMs = 0;             // the longest its own waits may take
    bool printsJson = true;         // a JSON object on standard output
    bool lighting = false;          // a lighting command: 99 is its success
    bool firmware = false;          // progress text on standard output
    bool listing = false;           // `list` or `list ID`: only reads, claims no device
};

// The longest the waits of a listing of `devices` devices of `kind` may take
// (milliseconds): its presence window, then every device's queries.
int listMs(Kind kind, int devices);

// The operation for a request, or nullopt with `error` saying what is wrong.
std::optional<Operation> buildOperation(const Request& request, std::string& error);

// A firmware update of `pages` pages from `path`: device 0 is the recovery
// form, whose search for a device in its bootloader may take `searchMs`.
Operation firmwareOperation(Kind kind, int device, const std::string& path, int pages,
                            int searchMs);

// `bootcheck`: whether a device of `kind` sits in its bootloader; claims
// no device.
Operation bootcheckOperation(Kind kind);

// The multipart field "ids" of a batch update: device IDs separated by
// commas (blanks allowed around them), each MIN_DEVICE_ID..MAX_DEVICE_ID,
// none twice, at least one; in the given order. Nothing with `error` else.
//   "4, 5" -> {4, 5};   "4,4" -> error "ids: 4 is given twice"
std::optional<std::vector<int>> parseBatchIds(const std::map<std::string, std::string>& fields,
                                              std::string& error);

}  // namespace kelto::web

#endif

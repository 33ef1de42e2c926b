/*
 * Turns a parsed API request into an Operation: the tool's arguments, the device IDs it must claim
 * and its mandated time. buildOperation routes device 0 to the bus reads and a numbered device to
 * a read or a write; writes are picked from a table of check-and-complete steps. Firmware updates,
 * boot checks and listing times are built here too, and parseBatchIds validates a comma-separated
 * form field of IDs.
 */
#include "tools/operations.h"

#include <algorithm>

#include "base/json_values.h"
#include "base/text.h"
#include "contract.h"
#include "torvexc_contract.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// A firmware update by ID: the entry frame's pause, and one receive timeout
// of room for the bootloader's answer.
constexpr int ENTRY_MS = ENTRY_WAIT_MS + RECEIVE_TIMEOUT_MS;

// Reads any kind answers; a Torvexc may also be asked for its settings and its presence field.
const std::vector<std::string> IDENTITY_READS = {"name", "serial", "versions"};

bool contains(const std::vector<std::string>& words, const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

// The member `key` of a JSON object body.
const json* member(const json& body, const char* key, std::string& error) {
    if (!body.is_object()) {
        error = "the request body must be a JSON object";
        return nullptr;
    }
    auto it = body.find(key);
    if (it == body.end()) {
        error = std::string("the request body needs \"") + key + "\"";
        return nullptr;
    }
    return &*it;
}

bool integerMember(const json& body, const char* key, int lo, int hi, int& out,
                   std::string& error) {
    // member has already set `error` when the body is not an object or lacks the key.
    const json* v = member(body, key, error);
    return v && integerIn(*v, key, lo, hi, out, error);
}

// A name the tool writes as it is: at most 8 bytes, no control characters.
bool checkName(const json& body, std::string& name, std::string& error) {
    const json* v = member(body, "value", error);
    if (!v) return false;
    if (!v->is_string()) {
        error = "name: a string is needed";
        return false;
    }
    name = v->get<std::string>();
    // Counts bytes, not characters, so a 3-byte UTF-8 character uses 3 of the NAME_BYTES.
    if (name.size() > NAME_BYTES) {
        error = "name: at most " + std::to_string(NAME_BYTES) + " bytes (UTF-8), got " +
                std::to_string(name.size());
        return false;
    }
    if (hasControlCharacter(name)) {
        error = "name: control characters are not allowed";
        return false;
    }
    return true;
}

// One presence wait plus one receive timeout for the device's answer.
int readMs(int presenceMs) {
    return presenceMs + RECEIVE_TIMEOUT_MS;
}

// What a listing asks each device: its identity, and a motor controller's settings.
int listQueries(Kind kind) {
    // A Torvexc listing also asks for every one of its settings, so its per-device query count
    // grows with torvexcSettings().
    return IDENTITY_QUERIES +
           (kind == Kind::Torvexc ? static_cast<int>(torvexcSettings().size()) : 0);
}

// A listing reads only: it holds no device, so a rename or a setting
// while it runs, even of a device it lists, neither refuses it nor is refused.
Operation listOperation(Operation op, int device) {
    // Device 0 lists the whole bus, so the time is sized for BUS_IDS devices instead of 1; the ID
    // is added as an argument only for a single device.
    op.args = {LIST_WORD};
    if (device) op.args.push_back(std::to_string(device));
    op.devices.clear();
    op.mandatedMs = listMs(op.kind, device ? 1 : BUS_IDS);
    op.listing = true;
    return op;
}

std::optional<Operation> busOperation(const Request& rq, Operation op, std::string& error) {
    // Every bus request only reads, so a write to device 0 is refused.
    if (rq.write) {
        error = "\"" + rq.action + "\" is read with GET";
        return std::nullopt;
    }
    if (rq.action == LIST_WORD) return listOperation(op, 0);
    if (rq.action == "scan") {
        op.args = {"scan"};
        // version sets no wait of its own here.
        op.mandatedMs = toolInfo(rq.kind).presenceMs;
    } else if (rq.action == "version") {
        op.args = {"version"};
    } else {
        error = "unknown bus request \"" + rq.action + "\" (scan, version, list)";
        return std::nullopt;
    }
    return op;
}

std::optional<Operation> readOperation(const Request& rq, Operation op, std::string& error) {
    if (rq.action == LIST_WORD) return listOperation(op, rq.device);
    // Settings and the presence field exist only on a Torvexc; a Lumabar asked for them falls
    // through to the error below.
    bool torvexcField = rq.kind == Kind::Torvexc &&
                        (isSetting(rq.kind, rq.action) || rq.action == torvexc::PRESENCE_KEY);
    if (!contains(IDENTITY_READS, rq.action) && !torvexcField) {
        error = "\"" + rq.action + "\" cannot be read from a " + toolInfo(rq.kind).kind;
        return std::nullopt;
    }
    op.args.push_back(rq.action);
    // Reading the name waits an extra NAME_READ_PAUSE_MS on top of the plain read time.
    op.mandatedMs =
        readMs(toolInfo(rq.kind).presenceMs) + (rq.action == "name" ? NAME_READ_PAUSE_MS : 0);
    return op;
}

bool lightingArgs(const json& body, std::vector<std::string>& args, std::string& error) {
    const json* command = member(body, "command", error);
    if (!command) return false;
    // A non-string command is looked up as the empty word.
    std::string word = command->is_string() ? command->get<std::string>() : "";
    std::optional<int> count = lightingValues(word);
    if (!count) {
        error = "command: one of " + lightingWords();
        return false;
    }
    // A missing "values" counts as an empty list, so only commands that take no values may leave
    // it out.
    json values = body.value("values", json::array());
    if (!values.is_array() || values.size() != static_cast<size_t>(*count)) {
        error = word + ": \"values\" must be a list of " + std::to_string(*count) + " integers";
        return false;
    }
    args.push_back(word);
    for (const json& v : values) {
        int n = 0;
        // Each value must be 0 to BYTE_VALUE_MAX. On a bad value `args` is left partly extended,
        // but writeOperation then discards the operation.
        if (!integerIn(v, word + " value", 0, BYTE_VALUE_MAX, n, error)) return false;
        args.push_back(std::to_string(n));
    }
    return true;
}

// One kind of write: it checks the body and completes `op` (which holds the
// device's ID) with the tool's arguments and waits; false with `error`.
using WriteStep = bool (*)(const Request& rq, Operation& op, std::string& error);

bool writeName(const Request& rq, Operation& op, std::string& error) {
    std::string name;
    if (!checkName(rq.body, name, error)) return false;
    op.args.insert(op.args.end(), {"name", name});
    op.mandatedMs = readMs(toolInfo(rq.kind).presenceMs) + NAME_READ_PAUSE_MS;
    return true;
}

bool writeSetting(const Request& rq, Operation& op, std::string& error) {
    int n = 0;
    if (!integerMember(rq.body, "value", 0, BYTE_VALUE_MAX, n, error)) return false;
    op.args.insert(op.args.end(), {rq.action, std::to_string(n)});
    op.mandatedMs = readMs(toolInfo(rq.kind).presenceMs);
    return true;
}

bool writeBlink(const Request& rq, Operation& op, std::string& error) {
    int n = 0;
    if (!integerMember(rq.body, "seconds", 0, BYTE_VALUE_MAX, n, error)) return false;
    op.args.insert(op.args.end(), {"blink", std::to_string(n)});
    op.mandatedMs = toolInfo(rq.kind).presenceMs;
    return true;
}

// A new ID: the operation holds the device under both IDs.
bool writeId(const Request& rq, Operation& op, std::string& error) {
    int n = 0;
    // The new ID must be in the device range and differ from the current one.
    if (!integerMember(rq.body, "new_id", MIN_DEVICE_ID, MAX_DEVICE_ID, n, error)) return false;
    if (n == rq.device) {
        error = "new_id: the device already has ID " + std::to_string(n);
        return false;
    }
    op.args.insert(op.args.end(), {"id", std::to_string(n)});
    // Holding the new ID as well stops another run from using either ID while the change is in
    // progress.
    op.devices.push_back(n);
    const int presence = toolInfo(rq.kind).presenceMs;
    // Presence is waited twice: once at the old ID and once at the new ID after the pause.
    op.mandatedMs = presence + ID_CHANGE_PAUSE_MS + presence;
    return true;
}

bool writeLight(const Request& rq, Operation& op, std::string& error) {
    if (!lightingArgs(rq.body, op.args, error)) return false;
    op.mandatedMs = toolInfo(rq.kind).presenceMs;
    // Lighting output is not JSON, so the report must not parse it as such.
    op.printsJson = false;
    op.lighting = true;
    return true;
}

// The writes other than the motor settings, and the kind each is for (both:
// nothing).
const struct {
    const char* action;
    std::optional<Kind> only;
    WriteStep step;
} WRITES[] = {
    {"name", std::nullopt, writeName},
    {"blink", std::nullopt, writeBlink},
    {"id", std::nullopt, writeId},
    {"light", Kind::Lumabar, writeLight},
};

WriteStep writeStep(const Request& rq) {
    // Settings are matched before the table, so a setting's name never reaches WRITES.
    if (isSetting(rq.kind, rq.action)) return writeSetting;
    for (const auto& w : WRITES)
        if (rq.action == w.action && (!w.only || *w.only == rq.kind)) return w.step;
    return nullptr;
}

std::optional<Operation> writeOperation(const Request& rq, Operation op, std::string& error) {
    const WriteStep step = writeStep(rq);
    if (!step) {
        error = "\"" + rq.action + "\" cannot be written to a " + toolInfo(rq.kind).kind;
        return std::nullopt;
    }
    if (!step(rq, op, error)) return std::nullopt;
    return op;
}

}  // namespace

std::optional<Operation> buildOperation(const Request& rq, std::string& error) {
    Operation op;
    op.kind = rq.kind;
    // Device 0 stands for the bus as a whole, not a device.
    if (rq.device == 0) return busOperation(rq, op, error);
    // The device ID is the tool's first argument; the read and write steps append after it.
    op.args = {std::to_string(rq.device)};
    op.devices = {rq.device};
    return rq.write ? writeOperation(rq, op, error) : readOperation(rq, op, error);
}

int listMs(Kind kind, int devices) {
    return listWaitsMs(toolInfo(kind).presenceMs, devices, listQueries(kind));
}

Operation firmwareOperation(Kind kind, int device, const std::string& path, int pages,
                            int searchMs) {
    Operation op;
    op.kind = kind;
    op.firmware = true;
    op.printsJson = false;
    int transfer = transferWaitsMs(pages);
    // Without an ID the tool searches the bus for a device in recovery for up to searchMs, which
    // replaces the presence and entry waits.
    if (device == 0) {
        op.args = {"firmware", path};
        op.mandatedMs = searchMs + transfer;
    } else {
        op.args = {std::to_string(device), "firmware", path};
        op.devices = {device};
        // The time has three parts: presence, then the bootloader entry pause with a receive
        // timeout, then the page transfer.
        op.mandatedMs = toolInfo(kind).presenceMs + ENTRY_MS + transfer;
    }
    return op;
}

Operation bootcheckOperation(Kind kind) {
    Operation op;
    op.kind = kind;
    op.args = {BOOT_CHECK_WORD};
    op.mandatedMs = bootCheckWaitsMs(toolInfo(kind).presenceMs);
    return op;
}

std::optional<std::vector<int>> parseBatchIds(const std::map<std::string, std::string>& fields,
                                              std::string& error) {
    const std::string range =
        std::to_string(MIN_DEVICE_ID) + " to " + std::to_string(MAX_DEVICE_ID);
    auto field = fields.find("ids");
    std::vector<int> ids;
    std::string text = field == fields.end() ? "" : field->second;
    // A missing or blank field skips the loop and ends in the error below.
    bool blank = text.find_first_not_of(" \t") == std::string::npos;
    // The `<=` also parses the empty word after a trailing comma. For example, "4, 5" gives the
    // word "4" up to the comma at index 1, then " 5" trimmed to "5" with the comma clamped to size
    // 4, and the loop ends at start 5.
    for (size_t start = 0; !blank && start <= text.size();) {
        size_t comma = std::min(text.find(',', start), text.size());
        std::string word = text.substr(start, comma - start);
        word.erase(0, word.find_first_not_of(" \t"));
        // For an all-blank word, find_last_not_of returns npos and npos + 1 wraps to 0, so the
        // word becomes empty rather than throwing.
        word.erase(word.find_last_not_of(" \t") + 1);
        std::optional<int> id = parseDeviceId(word);
        if (!id) {
            error = "ids: \"" + word + "\" is not a device ID (" + range + ")";
            return std::nullopt;
        }
        // The first repeated ID refuses the whole list, so no device is claimed twice.
        if (std::find(ids.begin(), ids.end(), *id) != ids.end()) {
            error = "ids: " + word + " is given twice";
            return std::nullopt;
        }
        ids.push_back(*id);
        start = comma + 1;
    }
    if (ids.empty()) {
        error = "give the devices as the form field \"ids\", e.g. \"4,5\" (each " + range + ")";
        return std::nullopt;
    }
    return ids;
}

}  // namespace kelto::web

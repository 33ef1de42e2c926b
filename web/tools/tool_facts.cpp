/*
 * Turns the tables of the contract headers into the lookups and JSON documents the web code uses:
 * the program facts of each kind, parsing of kind words and device IDs, lighting and setting
 * words, and status texts. contractDocument assembles one description from these, with
 * kindDocument giving each kind the same keys and status texts coming from both status tables. All
 * functions are stateless reads of the constant tables.
 */
#include "tools/tool_facts.h"

#include "contract.h"
#include "lumabar_contract.h"
#include "torvexc_contract.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// Order matters: toolInfo takes index 0 for Lumabar and 1 for every other kind.
const ToolInfo TOOLS[] = {
    {lumabar::KIND, lumabar::PROGRAM, lumabar::DEVICE, lumabar::PRESENCE_WINDOW_MS},
    {torvexc::KIND, torvexc::PROGRAM, torvexc::DEVICE, torvexc::PRESENCE_WINDOW_MS},
};

json lightingDocument() {
    json commands = json::array();
    for (const lumabar::LightingCommand& c : lumabar::LIGHTING)
        commands.push_back({{"command", c.word}, {"values", c.values}});
    return commands;
}

// {"showrgb": ["red", "green", "blue"], ...}: each lighting command's values, labelled.
json lightingLabels() {
    json labels = json::object();
    for (const lumabar::LightingCommand& c : lumabar::LIGHTING) {
        labels[c.word] = json::array();
        // Reads c.labels by index up to c.values, so each command's labels must hold at least that
        // many entries.
        for (int i = 0; i < c.values; ++i) labels[c.word].push_back(c.labels[i]);
    }
    return labels;
}

// {"brake": {"meaning": "...", "on_off": true}, ...}
json settingWords() {
    json words = json::object();
    for (const torvexc::SettingWords& s : torvexc::SETTING_WORDS)
        words[s.word] = {{"meaning", s.meaning}, {"on_off", s.onOff}};
    return words;
}

json kindDocument(Kind kind) {
    const ToolInfo& info = toolInfo(kind);
    json doc = {
        {"program", info.program},
        {"device", info.device},
        {"presence_window_ms", info.presenceMs},
        {"lighting", kind == Kind::Lumabar ? lightingDocument() : json::array()},
        {"settings", kind == Kind::Torvexc ? torvexcSettings() : std::vector<std::string>{}},
        {"lighting_labels", kind == Kind::Lumabar ? lightingLabels() : json::object()},
        {"setting_words", kind == Kind::Torvexc ? settingWords() : json::object()}};
    return doc;
}

json statusesDocument() {
    json words = json::object();
    for (const StatusInfo& s : STATUSES) words[std::to_string(s.code)] = s.meaning;
    // Keyed by the exit status the send status maps to; a key already set from STATUSES, or by an
    // earlier entry, is overwritten, the last one winning.
    for (const CanStatusInfo& s : CAN_SEND_STATUSES)
        words[std::to_string(exitStatusOf(s.status))] = s.meaning;
    return words;
}

}  // namespace

const ToolInfo& toolInfo(Kind kind) {
    return TOOLS[kind == Kind::Lumabar ? 0 : 1];
}

std::optional<Kind> parseKind(const std::string& word) {
    if (word == lumabar::KIND) return Kind::Lumabar;
    if (word == torvexc::KIND) return Kind::Torvexc;
    return std::nullopt;
}

std::optional<int> parseDeviceId(const std::string& text) {
    // Only one or two plain digits pass, so stoi can neither throw nor overflow; "05" gives 5,
    // while "+5", " 5" and "123" are refused before the range check.
    if (text.empty() || text.size() > 2) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    int id = std::stoi(text);
    if (id < MIN_DEVICE_ID || id > MAX_DEVICE_ID) return std::nullopt;
    return id;
}

std::optional<int> lightingValues(const std::string& word) {
    for (const lumabar::LightingCommand& c : lumabar::LIGHTING)
        if (word == c.word) return c.values;
    return std::nullopt;
}

std::string lightingWords() {
    std::string words;
    // Joined with ", " and no trailing separator; empty when the table is.
    for (const lumabar::LightingCommand& c : lumabar::LIGHTING)
        words += (words.empty() ? "" : ", ") + std::string(c.word);
    return words;
}

bool isSetting(Kind kind, const std::string& word) {
    if (kind != Kind::Torvexc) return false;
    for (const CommandWord& s : torvexc::SETTINGS)
        if (word == s.word) return true;
    return false;
}

std::vector<std::string> torvexcSettings() {
    std::vector<std::string> words;
    for (const CommandWord& s : torvexc::SETTINGS) words.push_back(s.word);
    return words;
}

std::string statusWords(int status) {
    if (const char* words = statusMeaning(status)) return words;
    return "the tool ended with status " + std::to_string(status);
}

static_assert(statusMeaning(NOT_STARTED_STATUS) == nullptr,
              "a tool that ends with 127 would be taken for one that could not be started");

std::string lastLine(const std::string& text) {
    // Trailing "\r\n" is skipped first. For "a\nb\n": end is 2, start is 1, giving substr(2, 1) =
    // "b". With no newline, start is npos and end - start wraps to end + 1, so "abc\r\n" gives
    // "abc"; text of only line breaks gives "".
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

std::string runStatusWords(const RunResult& run) {
    // Only the not-started status reads standard error, whose last line then explains why the
    // program could not run.
    if (run.exitStatus != NOT_STARTED_STATUS) return statusWords(run.exitStatus);
    std::string why = lastLine(run.err);
    if (why.empty())
        why =
            "its program file could not be run on this machine (a missing file, or a program "
            "built for another machine: an ARM program runs on a PC only under qemu-arm, as "
            "qemu-arm -L ROOT PROGRAM, or through a binfmt registration of qemu-arm)";
    return "the tool could not be started: " + why;
}

json contractDocument() {
    return {{"device_ids", {{"min", MIN_DEVICE_ID}, {"max", MAX_DEVICE_ID}}},
            {"name_max_bytes", NAME_BYTES},
            {"value_max", BYTE_VALUE_MAX},
            {"kinds",
             {{toolInfo(Kind::Lumabar).kind, kindDocument(Kind::Lumabar)},
              {toolInfo(Kind::Torvexc).kind, kindDocument(Kind::Torvexc)}}},
            {"statuses", statusesDocument()}};
}

}  // namespace kelto::web

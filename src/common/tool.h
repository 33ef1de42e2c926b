// What sets the two tools apart, as data. Each tool's main fills one
// ToolProfile from its own tables and selects it before any operation runs;
// the shared operations read it through tool().
//
//   kelto_lumabar: presence "ping" (0x08072400), 200 ms window, boot 0x1b07
//   kelto_torvexc: presence "scan" (0x02072400), 1000 ms window, boot 0x1a07
#ifndef KELTO_COMMON_TOOL_H
#define KELTO_COMMON_TOOL_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "contract.h"

namespace kelto {

using MessageIdTable = std::map<std::string, uint32_t>;  // word -> message ID, device 0
using ErrorTable = std::map<int, std::string>;           // status code -> text

// Rows of a tool's MESSAGE_ID, one array of them.
struct WordRows {
    const CommandWord* rows;
    size_t count;
};
template <size_t N>
constexpr WordRows rowsOf(const CommandWord (&rows)[N]) {
    return {rows, N};
}

struct ToolProfile {
    const MessageIdTable* messageIds;  // the tool's MESSAGE_ID
    const ErrorTable* errorMessages;   // the tool's ERROR_MESSAGE
    const char* presenceKey;           // MESSAGE_ID key of the presence frames
    int presenceWindowMs;              // how long scan and idExists listen
    uint16_t bootHighHalf;             // bits 31-16 of the bootloader message IDs
    const char* versionSymbol;         // entry point of the driver library
    WordRows settings = {nullptr, 0};  // one-byte settings the listing reads (motor tool)
};

// A tool's ERROR_MESSAGE: the texts both tools share (STATUSES) with the
// tool's own (codes 13, 21, 25, 32) added or put in their place.
//   withSharedErrors(lumabar::ERROR_TEXTS).at(10) -> "ID not found on network"
ErrorTable withSharedErrors(const StatusText* toolTexts, size_t count);
template <size_t N>
ErrorTable withSharedErrors(const StatusText (&toolTexts)[N]) {
    return withSharedErrors(toolTexts, N);
}

// A tool's MESSAGE_ID from its arrays of rows.
//   messageIdTable({rowsOf(COMMANDS), rowsOf(SETTINGS)}).at("brake") -> 0x02071CC0
MessageIdTable messageIdTable(std::initializer_list<WordRows> parts);

// Selects the profile used by every shared operation of this run.
void setTool(const ToolProfile& profile);

// The selected profile; setTool must have been called.
const ToolProfile& tool();

// MESSAGE_ID lookup that never changes the table: 0 for an unknown word.
uint32_t messageIdOf(const std::string& word);

}  // namespace kelto

#endif

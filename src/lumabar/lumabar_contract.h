// The facts of kelto_lumabar that the programs driving it read too (kelto_web
// and its page): its name, its command words and message IDs, its lighting
// commands with the values each takes, its presence window, its bootloader
// kind and its own error texts. The facts both tools share are in contract.h.
//
//   LIGHTING[0]   -> {"showrgb", 3, 1, {"red", "green", "blue"}}: three values, placed from
//                    byte 1 (byte 0 stays 0), labelled for people
//   COMMANDS      -> the rows of MESSAGE_ID: {"showrgb", 0x08070000}, ...
//   ERROR_TEXTS   -> {13, "No response from Lumabar"}, ...
#ifndef KELTO_LUMABAR_LUMABAR_CONTRACT_H
#define KELTO_LUMABAR_LUMABAR_CONTRACT_H

#include <cstdint>

#include "contract.h"

namespace lumabar {

constexpr char PROGRAM[] = "kelto_lumabar";
constexpr char KIND[] = "lumabar";    // the device kind's word in kelto_sim and kelto_web
constexpr char DEVICE[] = "Lumabar";  // the device's name in texts

constexpr char PRESENCE_KEY[] = "ping";      // MESSAGE_ID key of the presence frames
constexpr int PRESENCE_WINDOW_MS = 200;      // how long scan and the presence check listen
constexpr uint16_t BOOT_HIGH_HALF = 0x1b07;  // bits 31-16 of the bootloader message IDs
constexpr char VERSION_SYMBOL[] = "Lumabar_GetLibraryVersion";  // in libcorvaneDriver.so

// Command word -> message ID with device number 0: MESSAGE_ID.
inline constexpr kelto::CommandWord COMMANDS[] = {
    {"showrgb", 0x08070000},        // 4-byte lighting frame: 0, R, G, B
    {"writeregister", 0x08070180},  // 5-byte lighting frame
    {"reset", 0x00000040},          // empty lighting frame; zero high half
    {"showregister", 0x08070040},   // 1-byte lighting frame
    {"flash", 0x08070080},          // accepted, nothing sent
    {"cycle", 0x08070140},          // 2-byte lighting frame
    {"fade", 0x080700C0},           // 2-byte lighting frame
    {"ping", 0x08072400},           // presence frames
    {"blink", 0x08074000},         {"id", 0x08073400},
    {"versions", 0x08073000},      {"name", 0x08073800},
    {"serial", 0x08074400},        {"firmware", 0x1B070180},  // bootloader entry
};

// A lighting command: `values` decimal arguments, each sent as its low 8
// bits, placed from byte `offset` of the frame; the frame is offset + values
// bytes long. `labels`: each value's name for people (kelto_web's page), the
// first `values` of them set; cycle's and fade's values have no other name
// than their place in the frame.
constexpr int MAX_LIGHTING_VALUES = 5;
struct LightingCommand {
    const char* word;
    int values;
    int offset;
    const char* labels[MAX_LIGHTING_VALUES];
};

inline constexpr LightingCommand LIGHTING[] = {
    {"showrgb", 3, 1, {"red", "green", "blue"}},
    {"writeregister", 5, 0, {"register", "value 1", "value 2", "value 3", "value 4"}},
    {"reset", 0, 0, {}},
    {"showregister", 1, 0, {"register"}},
    {"cycle", 2, 0, {"byte 0", "byte 1"}},
    {"fade", 2, 0, {"byte 0", "byte 1"}},
};

// The texts of this tool; the other codes' texts are shared (contract.h).
inline constexpr kelto::StatusText ERROR_TEXTS[] = {
    {kelto::NO_RESPONSE, "No response from Lumabar"},
    {kelto::BAD_FIRST_ARGUMENT,
     "First argument must be \"scan\", \"reset\", or an ID followed by a field and possibly a "
     "new value"},
    {kelto::BAD_VALUE, "Further argument must be positive numerals"},
    {kelto::FIRMWARE_UPDATE_RUNNING, "Another Lumabar firmware update is running on this bus"},
};

}  // namespace lumabar

#endif

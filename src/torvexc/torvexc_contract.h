// The facts of kelto_torvexc that the programs driving it read too (kelto_web
// and its page): its name, its command words and message IDs, the motor
// controller's one-byte settings, its presence window, its bootloader kind and
// its own error texts. The facts both tools share are in contract.h.
//
//   SETTINGS    -> {"potentiometer", 0x02071C80}, ..., {"inverted", 0x02071C00}
//   SETTING_WORDS -> {"potentiometer", "...", false}, {"brake", "...", true}, ...: for people
//   COMMANDS    -> the other rows of MESSAGE_ID: {"scan", 0x02072400}, ...
//   ERROR_TEXTS -> {13, "No response from TorvexC"}, ...
#ifndef KELTO_TORVEXC_TORVEXC_CONTRACT_H
#define KELTO_TORVEXC_TORVEXC_CONTRACT_H

#include <cstdint>
#include <iterator>

#include "contract.h"

namespace torvexc {

constexpr char PROGRAM[] = "kelto_torvexc";
constexpr char KIND[] = "torvexc";    // the device kind's word in kelto_sim and kelto_web
constexpr char DEVICE[] = "TorvexC";  // the device's name in texts

// MESSAGE_ID key of the presence frames; after a device ID, a field read of
// byte 0 of the device's presence frame.
constexpr char PRESENCE_KEY[] = "scan";
constexpr int PRESENCE_WINDOW_MS = 1000;     // how long scan and the presence check listen
constexpr uint16_t BOOT_HIGH_HALF = 0x1a07;  // bits 31-16 of the bootloader message IDs
constexpr char VERSION_SYMBOL[] = "CANTorvex_GetLibraryVersion";  // in libcorvaneDriver.so

// The motor controller's one-byte settings (API indices of API class 7):
// `ID SETTING` reads one, `ID SETTING VALUE` writes and reads it back.
inline constexpr kelto::CommandWord SETTINGS[] = {
    {"potentiometer", 0x02071C80}, {"brake", 0x02071CC0},         {"limit_enabled", 0x02071D00},
    {"limit_forward", 0x02071D40}, {"limit_reverse", 0x02071D80}, {"fault_voltage", 0x02071DC0},
    {"fault_time", 0x02071E00},    {"inverted", 0x02071C00},
};

// What each setting means, for people (kelto_web's page shows it), and
// whether it is an on/off switch: 0 off, 1 on. The tools take every setting
// as a number from 0 to 254 alike; these words change nothing they do. The
// meanings are read from the settings' names; a row per SETTINGS row, in its
// order (checked below).
struct SettingWords {
    const char* word;
    const char* meaning;
    bool onOff;
};

inline constexpr SettingWords SETTING_WORDS[] = {
    {"potentiometer", "Potentiometer input: a number from 0 to 254", false},
    {"brake", "Brake when the motor is stopped (off: let it coast)", true},
    {"limit_enabled", "Obey the limit switches", true},
    {"limit_forward", "Forward limit switch in use", true},
    {"limit_reverse", "Reverse limit switch in use", true},
    {"fault_voltage", "Voltage at which a fault is raised, in the device's units (0 to 254)",
     false},
    {"fault_time", "How long a fault must last before it counts, in the device's units (0 to 254)",
     false},
    {"inverted", "Motor direction inverted", true},
};

constexpr bool sameWords(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr bool settingWordsMatch() {
    if (std::size(SETTING_WORDS) != std::size(SETTINGS)) return false;
    for (std::size_t i = 0; i < std::size(SETTINGS); ++i)
        if (!sameWords(SETTING_WORDS[i].word, SETTINGS[i].word)) return false;
    return true;
}
static_assert(settingWordsMatch(), "SETTING_WORDS needs one row per SETTINGS row, in its order");

// The other command words -> message ID with device number 0; MESSAGE_ID
// holds these and SETTINGS.
inline constexpr kelto::CommandWord COMMANDS[] = {
    {"scan", 0x02072400},  // presence frames
    {"name", 0x02073800},   {"id", 0x02073400},       {"blink", 0x02074000},
    {"serial", 0x02074400}, {"versions", 0x02073000}, {"firmware", 0x1A070180},  // bootloader entry
};

// The texts of this tool; the other codes' texts are shared (contract.h).
inline constexpr kelto::StatusText ERROR_TEXTS[] = {
    {kelto::NO_RESPONSE, "No response from TorvexC"},
    {kelto::BAD_FIRST_ARGUMENT,
     "First argument must be \"scan\" or an ID followed by a field and possibly a new value"},
    {kelto::BAD_VALUE,
     "Third argument must be blank for \"get\" or a positive numeral for \"set\""},
    {kelto::FIRMWARE_UPDATE_RUNNING, "Another TorvexC firmware update is running on this bus"},
};

}  // namespace torvexc

#endif

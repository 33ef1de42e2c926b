// Which device a presence frame comes from. The presence entries are read
// from the tools' tables (lumabar "ping", torvexc "scan"); a presence frame's
// identifier is its kind's entry OR the device ID (0 to kelto::BUS_IDS - 1).
//
//   presenceDevice(0x08072403 | CAN_EFF_FLAG) -> {LUMABAR, 3}
//   presenceDevice(0x0207243F | CAN_EFF_FLAG) -> {TORVEXC, 63}
//   presenceDevice(0x123)                     -> {NONE}
#ifndef KELTO_WATCH_PRESENCE_KINDS_H
#define KELTO_WATCH_PRESENCE_KINDS_H

#include <cstdint>

namespace watch {

enum Kind : int { LUMABAR = 0, TORVEXC = 1, KIND_COUNT = 2, NONE = -1 };

struct DeviceKey {
    int kind = NONE;
    int id = 0;
};

// The kind's word ("lumabar", "torvexc"), as kelto_sim and kelto_web name it.
const char* kindWord(int kind);

// The presence entry of a kind (its identifier with device ID 0).
uint32_t presenceEntry(int kind);

// The device whose presence frame `canId` (linux/can.h flags included) is,
// or kind NONE: a standard, remote or error frame never is.
DeviceKey presenceDevice(uint32_t canId);

}  // namespace watch

#endif

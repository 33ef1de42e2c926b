/*
 * Derives each kind's presence entry at compile time from the tools' command tables and maps a CAN
 * identifier to a device: the kind comes from its high bits, the device ID from its low bits under
 * ID_MASK. The static_asserts make a table change that breaks this split fail the build.
 */
#include "presence_kinds.h"

#include <linux/can.h>

#include <cstring>

#include "contract.h"
#include "lumabar_contract.h"
#include "torvexc_contract.h"

namespace watch {
namespace {

// The message ID of `key` in a tool's command table.
template <size_t N>
constexpr uint32_t entryOf(const kelto::CommandWord (&table)[N], const char* key) {
    for (const kelto::CommandWord& row : table) {
        const char* a = row.word;
        const char* b = key;
        while (*a != 0 && *a == *b) ++a, ++b;
        if (*a == *b) return row.messageId;
    }
    // 0 marks a missing key, which the static_assert below rejects.
    return 0;
}

constexpr uint32_t ENTRIES[KIND_COUNT] = {entryOf(lumabar::COMMANDS, lumabar::PRESENCE_KEY),
                                          entryOf(torvexc::COMMANDS, torvexc::PRESENCE_KEY)};
constexpr const char* WORDS[KIND_COUNT] = {lumabar::KIND, torvexc::KIND};
constexpr uint32_t ID_MASK = kelto::BUS_IDS - 1;
// BUS_IDS must be a power of two for BUS_IDS - 1 to mask exactly the low bits.
static_assert((kelto::BUS_IDS & ID_MASK) == 0, "device IDs fill the low bits of an identifier");
static_assert(ENTRIES[LUMABAR] != 0 && ENTRIES[TORVEXC] != 0, "both tables hold a presence entry");
static_assert((ENTRIES[LUMABAR] & ID_MASK) == 0 && (ENTRIES[TORVEXC] & ID_MASK) == 0,
              "a presence entry leaves the device ID's bits clear");

}  // namespace

const char* kindWord(int kind) {
    return kind >= 0 && kind < KIND_COUNT ? WORDS[kind] : "";
}

uint32_t presenceEntry(int kind) {
    return kind >= 0 && kind < KIND_COUNT ? ENTRIES[kind] : 0;
}

DeviceKey presenceDevice(uint32_t canId) {
    // Only extended data frames pass: EFF set, RTR and ERR clear.
    if ((canId & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) != CAN_EFF_FLAG) return {};
    const uint32_t entry = canId & CAN_EFF_MASK & ~ID_MASK;
    for (int kind = 0; kind < KIND_COUNT; ++kind)
        if (entry == ENTRIES[kind]) return {kind, static_cast<int>(canId & ID_MASK)};
    return {};
}

}  // namespace watch

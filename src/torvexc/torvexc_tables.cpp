/*
 * Builds kelto_torvexc's tables: MESSAGE_ID from the COMMANDS rows together with the SETTINGS
 * rows, ERROR_MESSAGE from its texts, and PROFILE, which points at both and also carries the
 * SETTINGS rows.
 */
#include "torvexc_tables.h"

#include "torvexc_contract.h"

namespace torvexc {

const kelto::MessageIdTable MESSAGE_ID =
    kelto::messageIdTable({kelto::rowsOf(COMMANDS), kelto::rowsOf(SETTINGS)});

const kelto::ErrorTable ERROR_MESSAGE = kelto::withSharedErrors(ERROR_TEXTS);

const kelto::ToolProfile PROFILE = {
    &MESSAGE_ID,    &ERROR_MESSAGE,          PRESENCE_KEY, PRESENCE_WINDOW_MS, BOOT_HIGH_HALF,
    VERSION_SYMBOL, kelto::rowsOf(SETTINGS),
};

}  // namespace torvexc

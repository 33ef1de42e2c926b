/*
 * Builds kelto_lumabar's message-ID and error tables from its contract constants, and PROFILE,
 * which points at both and carries the presence, boot and version facts.
 */
#include "lumabar_tables.h"

#include "lumabar_contract.h"

namespace lumabar {

const kelto::MessageIdTable MESSAGE_ID = kelto::messageIdTable({kelto::rowsOf(COMMANDS)});

const kelto::ErrorTable ERROR_MESSAGE = kelto::withSharedErrors(ERROR_TEXTS);

const kelto::ToolProfile PROFILE = {
    &MESSAGE_ID, &ERROR_MESSAGE, PRESENCE_KEY, PRESENCE_WINDOW_MS, BOOT_HIGH_HALF, VERSION_SYMBOL,
};

}  // namespace lumabar

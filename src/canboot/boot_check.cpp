/*
 * Runs the bootloader check: takes the update lock, sends nothing when a running device is heard
 * at ID 0, else probes once for a bootloader reply, and prints one document with the result.
 */
#include "boot_check.h"

#include <cstdio>

#include "boot_link.h"
#include "can_port.h"
#include "identity.h"
#include "presence.h"
#include "report.h"
#include "tool.h"

namespace kelto {

int bootCheck() {
    if (canLockUpdates(tool().bootHighHalf) == UpdateLockStatus::kBusy)
        return reportError(FIRMWARE_UPDATE_RUNNING);
    jsonLib json = jsonLib::object();
    // Checked before any frame is sent, so "unchecked" still exits 0.
    if (heardInWindow(0)) {
        std::fputs(
            "kelto: a device runs at ID 0 and would take the check's bootloader-entry "
            "frame, so none was sent; give it another ID to check\n",
            stderr);
        std::fflush(stderr);
        json["bootcheck"] = BOOT_CHECK_UNCHECKED;
        printDocument(json);
        return 0;
    }
    const std::optional<Payload> reply = probeBootloaders(BOOT_CHECK_MS);
    json["bootcheck"] = reply ? BOOT_CHECK_FOUND : BOOT_CHECK_CLEAR;
    if (reply) {
        // A bootloader's reply: bootloader, firmware, hardware.
        const Payload& r = *reply;
        // Reorders the reply's pairs to firmware, hardware, bootloader, e.g. {1,0,2,3,1,0} becomes
        // {2,3,1,0,1,0}.
        const uint8_t versions[6] = {r[2], r[3], r[4], r[5], r[0], r[1]};
        putVersions(json, versions);
    }
    printDocument(json);
    return 0;
}

}  // namespace kelto

// Page transfer and update sequence: the engine of the "firmware" command.
//
//   setFirmware(0x1B070185, "image.hex") with a 2-page image, device answering:
//     stdout: "Total pages: 2\n" "1\n" "2\n"            -> returns 0
//     stderr: "\nb1.2 f3.4 h5.6" "\nEntered boot mode\n"
//   setFirmware(0x1B070185, "wide.hex") with 8 records of 32 bytes, device answering:
//     stdout: "Total pages: 0\n"                           -> returns 0
//     stderr: "warning: 0 pages from 8 data records: none is 16 bytes long, so nothing is "
//             "flashed\n"
//             "warning: 8 data records dropped: only records of exactly 16 bytes are flashed\n"
//             "\nb1.2 f3.4 h5.6" "\nEntered boot mode\n"
//   setFirmware(0x1B070185, "missing.hex"):
//     stderr: "Can not open the firmware hexfile: missing.hex\n"
//     stdout: "somethings up\n", no frame sent            -> returns 26
#ifndef KELTO_CANBOOT_UPDATE_H
#define KELTO_CANBOOT_UPDATE_H

#include <cstdint>
#include <string>

#include "contract.h"  // the pauses; FIRMWARE_FILE_REJECTED, FIRMWARE_UPDATE_RUNNING

namespace kelto {

// The whole update: load the image (loadHexFile into pages, "Total pages: N"
// on stdout), then one "warning: " line on stderr for each of the image's
// loadWarnings (load_warnings.h), then enter the bootloader,
// "\nEntered boot mode\n" on stderr, 200 ms, every page in ascending address
// order (Load_address, the four slots as pairs of data frames with 10 ms
// after each pair, Unlock_page, Erase_page, Write_page with 10 ms after
// each, then the page count so far on stdout), 1000 ms, Run_app.
//
// First of all it takes the update lock of the tool's bootloader kind
// (canLockUpdates) and holds it until the process ends: every device of a
// kind in its bootloader takes every page, so two updates of one kind must
// never overlap. When the lock is taken elsewhere, it prints the error
// document of FIRMWARE_UPDATE_RUNNING and returns it; nothing was sent.
//
// `id` is 0 for the recovery path (Recovery, no device named), otherwise
// the "firmware" entry ORed with the device ID (Enter_Boot). Returns 0 once
// the device has been addressed; FIRMWARE_FILE_REJECTED, after
// "somethings up\n" on stdout, when the loader rejected the file, and then
// no frame was sent and no warning written.
int setFirmware(uint32_t id, const std::string& path);

}  // namespace kelto

#endif

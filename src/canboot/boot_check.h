// Is a device of this kind already in its bootloader? Every device of a
// kind that sits in its bootloader takes the pages of any update of that
// kind, so an update should not start while one does.
//
//   bootCheck(), no bootloader on the bus   -> {"bootcheck":"clear"}, 0
//   bootCheck(), one answers                 -> {"bootcheck":"found","bootloader":"1.0",
//                                               "firmware":"2.3","hardware":"1.0"}, 0
//   bootCheck(), a device runs at ID 0       -> {"bootcheck":"unchecked"}, 0, nothing sent
//   bootCheck() while another update of the kind runs -> the 32 error document, 32
#ifndef KELTO_CANBOOT_BOOT_CHECK_H
#define KELTO_CANBOOT_BOOT_CHECK_H

namespace kelto {

// Takes the update lock (32 when another process holds it), listens one
// presence window for a running device at ID 0 (which would take the entry
// frame: then nothing is sent, "unchecked", and one line on stderr says
// why), else sends one entry frame to device 0 and waits up to
// BOOT_CHECK_MS for a bootloader's answer. A bootloader that answers
// starts its page sequence anew and stays in its bootloader. Prints one
// document and returns the exit status.
int bootCheck();

}  // namespace kelto

#endif

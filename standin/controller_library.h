// The controller's own CAN library behind our stand-in. On a robot
// controller with KELTO_CAN_BUS unset (bus_selection.h) the stand-in loads
// that library by its path and hands each call to it unchanged: the
// arguments, the status it writes, the time stamps it gives. Loaded once
// per process and never closed.
//
//   ControllerLibrary lib;  std::string err;
//   loadControllerLibrary("/usr/local/frc/lib/libFRC_NetworkCommunication.so", &lib, &err)
//     -> kLoaded: lib.send and lib.receive are that library's two calls
//     -> kOurs:   the file is a copy of this stand-in (it has our update lock
//                 call), so no controller's library; nothing is kept loaded
//     -> kFailed: err is one line ("the controller's CAN library PATH cannot
//                 be loaded: ...")
#ifndef KELTO_STANDIN_CONTROLLER_LIBRARY_H
#define KELTO_STANDIN_CONTROLLER_LIBRARY_H

#include <cstdint>
#include <string>

namespace kelto::frc {

using SendMessageFn = void (*)(uint32_t messageID, const uint8_t* data, uint8_t dataSize,
                               int32_t periodMs, int32_t* status);
using ReceiveMessageFn = void (*)(uint32_t* messageID, uint32_t messageIDMask, uint8_t* data,
                                  uint8_t* dataSize, uint32_t* timeStamp, int32_t* status);

struct ControllerLibrary {
    SendMessageFn send = nullptr;
    ReceiveMessageFn receive = nullptr;
};

enum class Loaded { kLoaded, kOurs, kFailed };

Loaded loadControllerLibrary(const std::string& path, ControllerLibrary* lib, std::string* error);

}  // namespace kelto::frc

#endif

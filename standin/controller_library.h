// The controller's own CAN library behind our stand-in. On a robot
// controller with KELTO_CAN_BUS unset (bus_selection.h) the stand-in loads
// that library by its path and hands each call to it unchanged: the
// arguments, the status it writes, the time stamps it gives. Loaded once
// per process and never closed.
//
//   ControllerLibrary lib;  std::string err;
//   loadControllerLibrary("/usr/local/frc/lib/libFRC_NetworkCommunication.so", &lib, &err)
//     -> kLoaded: lib.send and lib.receive are that library's two calls;
//                 lookUpStreamCalls(&lib, &err) finds its stream calls later
//     -> kOurs:   the file is a copy of this stand-in (it has our update lock
//                 call), so no controller's library; nothing is kept loaded
//     -> kFailed: err is one line ("the controller's CAN library PATH cannot
//                 be loaded: ...")
#ifndef KELTO_STANDIN_CONTROLLER_LIBRARY_H
#define KELTO_STANDIN_CONTROLLER_LIBRARY_H

#include <cstdint>
#include <string>

struct tCANStreamMessage;

namespace kelto::frc {

using SendMessageFn = void (*)(uint32_t messageID, const uint8_t* data, uint8_t dataSize,
                               int32_t periodMs, int32_t* status);
using ReceiveMessageFn = void (*)(uint32_t* messageID, uint32_t messageIDMask, uint8_t* data,
                                  uint8_t* dataSize, uint32_t* timeStamp, int32_t* status);

using OpenStreamFn = void (*)(uint32_t* sessionHandle, uint32_t messageID, uint32_t messageIDMask,
                              uint32_t maxMessages, int32_t* status);
using ReadStreamFn = void (*)(uint32_t sessionHandle, struct tCANStreamMessage* messages,
                              uint32_t messagesToRead, uint32_t* messagesRead, int32_t* status);
using CloseStreamFn = void (*)(uint32_t sessionHandle);
using GetStatusFn = void (*)(float* percentBusUtilization, uint32_t* busOffCount,
                             uint32_t* txFullCount, uint32_t* receiveErrorCount,
                             uint32_t* transmitErrorCount, int32_t* status);

// The library's stream and status calls, looked up at their first use
// (lookUpStreamCalls): a library without them still serves send and receive.
struct StreamCalls {
    bool looked = false;
    OpenStreamFn open = nullptr;
    ReadStreamFn read = nullptr;
    CloseStreamFn close = nullptr;
    GetStatusFn status = nullptr;
    std::string missing;  // the calls the library lacks, named; "" when it has all four
};

struct ControllerLibrary {
    void* handle = nullptr;  // from dlopen, never closed
    SendMessageFn send = nullptr;
    ReceiveMessageFn receive = nullptr;
    StreamCalls streams;
};

enum class Loaded { kLoaded, kOurs, kFailed };

Loaded loadControllerLibrary(const std::string& path, ControllerLibrary* lib, std::string* error);

// Looks the four stream and status calls up in a loaded library, once; the
// result stays in lib->streams. True when it has all four, else false with
// one line in *error ("the controller's CAN library lacks ...").
bool lookUpStreamCalls(ControllerLibrary* lib, std::string* error);

}  // namespace kelto::frc

#endif

// The stand-in CAN library's own call beside the controller's stream calls
// (CANSessionMux.h): how many frames a stream dropped. The controller's own
// library has no such call, so a program that uses it declares it weak and
// checks it for null before calling it:
//
//   extern "C" __attribute__((weak)) uint32_t
//   KELTO_CANSessionMux_streamDropped(uint32_t sessionHandle);
//   if (KELTO_CANSessionMux_streamDropped != nullptr)
//       dropped = KELTO_CANSessionMux_streamDropped(handle);
#ifndef KELTO_PLATFORM_STREAM_EXTRAS_H
#define KELTO_PLATFORM_STREAM_EXTRAS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELTO_STREAM_DROPPED_SYMBOL "KELTO_CANSessionMux_streamDropped"

// Frames the stream `sessionHandle` of this process dropped since it opened
// because maxMessages were already waiting (on the simulated bus also frames
// the bus's frame log overwrote before the stream read them); it stops at
// 2^32 - 1. 0 for a handle that names no open stream, and when the calls go
// to the controller's own library, which does not count them.
uint32_t KELTO_CANSessionMux_streamDropped(uint32_t sessionHandle);

typedef uint32_t (*KeltoStreamDroppedFn)(uint32_t sessionHandle);

#ifdef __cplusplus
}
#endif

#endif

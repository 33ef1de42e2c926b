/* A throw-away libFRC_NetworkCommunication.so for the controller-build test:
 * it exports the controller library's C entry points (the two the tools
 * take, and the stream and status calls) and nothing else.
 * No device ever answers (every receive reports MessageNotFound). When the
 * process ends it writes "throwaway CAN: S sends, R receives" to standard
 * error, so a run shows that the tools called this very library. */
#include <stdio.h>

#include "CANSessionMux.h"

#define EXPORT __attribute__((visibility("default")))

static unsigned sends;
static unsigned receives;

__attribute__((destructor)) static void reportCalls(void) {
    if (sends + receives > 0)
        fprintf(stderr, "throwaway CAN: %u sends, %u receives\n", sends, receives);
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_sendMessage(uint32_t messageID,
                                                               const uint8_t* data,
                                                               uint8_t dataSize, int32_t periodMs,
                                                               int32_t* status) {
    (void)messageID;
    (void)data;
    (void)dataSize;
    (void)periodMs;
    ++sends;
    *status = CAN_SESSION_MUX_OK;
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_receiveMessage(uint32_t* messageID,
                                                                  uint32_t messageIDMask,
                                                                  uint8_t* data, uint8_t* dataSize,
                                                                  uint32_t* timeStamp,
                                                                  int32_t* status) {
    (void)messageID;
    (void)messageIDMask;
    (void)data;
    (void)dataSize;
    (void)timeStamp;
    ++receives;
    *status = ERR_CANSessionMux_MessageNotFound;
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_openStreamSession(uint32_t* sessionHandle,
                                                                     uint32_t messageID,
                                                                     uint32_t messageIDMask,
                                                                     uint32_t maxMessages,
                                                                     int32_t* status) {
    (void)sessionHandle;
    (void)messageID;
    (void)messageIDMask;
    (void)maxMessages;
    *status = ERR_CANSessionMux_NotAllowed;
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_readStreamSession(
    uint32_t sessionHandle, struct tCANStreamMessage* messages, uint32_t messagesToRead,
    uint32_t* messagesRead, int32_t* status) {
    (void)sessionHandle;
    (void)messages;
    (void)messagesToRead;
    *messagesRead = 0;
    *status = ERR_CANSessionMux_NotAllowed;
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_closeStreamSession(uint32_t sessionHandle) {
    (void)sessionHandle;
}

EXPORT void FRC_NetworkCommunication_CANSessionMux_getCANStatus(
    float* percentBusUtilization, uint32_t* busOffCount, uint32_t* txFullCount,
    uint32_t* receiveErrorCount, uint32_t* transmitErrorCount, int32_t* status) {
    *percentBusUtilization = 0;
    *busOffCount = *txFullCount = *receiveErrorCount = *transmitErrorCount = 0;
    *status = CAN_SESSION_MUX_OK;
}

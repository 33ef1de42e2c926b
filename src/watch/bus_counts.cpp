/*
 * Turns one logged frame into the bits it took on the wire and into error-class counts. Each count
 * field is set from a bool, so it is 0 or 1 per frame, and callers total many frames with
 * BusCounts::operator+=.
 */
#include "bus_counts.h"

#include <linux/can/error.h>

#include "frame_bits.h"

namespace watch {

int64_t frameBits(const WatchFrame& frame) {
    if ((frame.canId & CAN_ERR_FLAG) != 0 || frame.fd) return 0;
    // A remote frame carries no data bytes whatever its length code, so its bits are counted as
    // for 0 data bytes.
    const int dataBytes = (frame.canId & CAN_RTR_FLAG) != 0 ? 0 : frame.len;
    return (frame.canId & CAN_EFF_FLAG) != 0 ? kelto::canFrameBits(dataBytes)
                                             : kelto::canStandardFrameBits(dataBytes);
}

BusCounts errorCounts(const WatchFrame& frame) {
    BusCounts counts;
    if ((frame.canId & CAN_ERR_FLAG) == 0) return counts;
    const uint32_t classes = frame.canId & CAN_ERR_MASK;
    // Byte 1 holds the controller detail and byte 2 the protocol location; when the frame is too
    // short to hold them, they are taken as 0, so neither overflow nor transmit is seen.
    const uint8_t controller = frame.len > 1 ? frame.data[1] : 0;
    const bool onTransmit = frame.len > 2 && (frame.data[2] & CAN_ERR_PROT_TX) != 0;
    const bool protocol = (classes & (CAN_ERR_PROT | CAN_ERR_BUSERROR)) != 0;
    counts.busOff = (classes & CAN_ERR_BUSOFF) != 0;
    counts.txFull = (classes & CAN_ERR_CRTL) != 0 && (controller & CAN_ERR_CRTL_TX_OVERFLOW) != 0;
    counts.rxErrors =
        ((classes & CAN_ERR_CRTL) != 0 && (controller & CAN_ERR_CRTL_RX_OVERFLOW) != 0) ||
        (protocol && !onTransmit);
    counts.txErrors =
        (classes & (CAN_ERR_TX_TIMEOUT | CAN_ERR_ACK)) != 0 || (protocol && onTransmit);
    return counts;
}

}  // namespace watch

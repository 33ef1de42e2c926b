// The bus's counts that kelto_watch reports, and how a log's frames make
// them: bus load from each frame's bits (platform/can/frame_bits.h), error
// counts from error frames (linux/can/error.h).
//
//   frameBits(08072403#01)       -> 75 (canFrameBits(1))
//   frameBits(123#DEADBEEF)      -> 79 (canStandardFrameBits(4))
//   errorCounts(20000040#...)    -> {busOff 1}
//   errorCounts(20000004#0002..) -> {txFull 1} (controller: transmit buffer overflow)
#ifndef KELTO_WATCH_BUS_COUNTS_H
#define KELTO_WATCH_BUS_COUNTS_H

#include <cstdint>

#include "watch_frame.h"

namespace watch {

struct BusCounts {
    uint64_t busOff = 0;
    uint64_t txFull = 0;
    uint64_t rxErrors = 0;
    uint64_t txErrors = 0;

    BusCounts& operator+=(const BusCounts& o) {
        busOff += o.busOff, txFull += o.txFull, rxErrors += o.rxErrors, txErrors += o.txErrors;
        return *this;
    }
    bool any() const { return busOff + txFull + rxErrors + txErrors > 0; }
};

// Bits a frame took on the wire at the classic rate (stuff bits left out);
// 0 for an error frame, which is the controller's report and no frame, and
// for a CAN FD frame, whose data phase runs at a rate the log does not name.
int64_t frameBits(const WatchFrame& frame);

// What an error frame counts, each class at most once a frame:
//   bus_off   CAN_ERR_BUSOFF
//   tx_full   CAN_ERR_CRTL with CAN_ERR_CRTL_TX_OVERFLOW in byte 1
//   rx_errors CAN_ERR_CRTL with CAN_ERR_CRTL_RX_OVERFLOW; CAN_ERR_PROT or
//             CAN_ERR_BUSERROR not marked CAN_ERR_PROT_TX in byte 2
//   tx_errors CAN_ERR_TX_TIMEOUT, CAN_ERR_ACK; CAN_ERR_PROT or
//             CAN_ERR_BUSERROR marked CAN_ERR_PROT_TX
// Other classes (lost arbitration, transceiver, restarted, warnings and
// passive states, counters) count nothing. A frame without CAN_ERR_FLAG
// counts nothing.
BusCounts errorCounts(const WatchFrame& frame);

}  // namespace watch

#endif

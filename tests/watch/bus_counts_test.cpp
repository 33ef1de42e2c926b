// Bits per frame for the log's bus load, and what each error frame counts.
#include "bus_counts.h"

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include "frame_bits.h"

namespace watch {
namespace {

// All other WatchFrame fields keep their defaults, so only the identifier, the length and the FD
// flag vary between cases.
WatchFrame frameOf(uint32_t canId, uint8_t len, bool fd = false) {
    WatchFrame f;
    f.canId = canId;
    f.len = len;
    f.fd = fd;
    return f;
}

// A standard frame is 47 bits plus 8 per data byte: 47 + 64 = 111 for 8 bytes. An extended frame
// is 67 plus 8 per byte: 75 for 1 byte and 131 for 8. Remote frames count only the base, whatever
// their length. Error frames and FD frames count 0.
TEST(BusCounts, BitsOfEachKindOfFrame) {
    EXPECT_EQ(kelto::canStandardFrameBits(0), 47);
    EXPECT_EQ(kelto::canStandardFrameBits(8), 111);
    struct Case {
        WatchFrame frame;
        int64_t bits;
    } const cases[] = {
        {frameOf(0x08072403 | CAN_EFF_FLAG, 1), 75},
        {frameOf(0x08072403 | CAN_EFF_FLAG, 8), 131},
        {frameOf(0x123, 4), 79},
        {frameOf(0x123 | CAN_RTR_FLAG, 4), 47},  // a remote frame carries no data
        {frameOf(0x02072401 | CAN_EFF_FLAG | CAN_RTR_FLAG, 8), 67},
        {frameOf(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8), 0},
        {frameOf(0x123, 12, true), 0},
    };
    // The identifier is printed in hex so that a failing case can be found in the table.
    for (const Case& c : cases) EXPECT_EQ(frameBits(c.frame), c.bits) << std::hex << c.frame.canId;
}

// Receive errors come from a receive overflow, a protocol error or a bare bus error. Transmit
// errors come from a transmit-side protocol error, a timeout or a missing ack, and ack plus
// timeout still counts 1. Lost arbitration, restarts, transceiver faults and receive-passive count
// nothing.
TEST(BusCounts, ErrorFrameClasses) {
    struct Case {
        uint32_t classes;
        uint8_t controller, protocol;
        BusCounts counts;
    } const cases[] = {
        {CAN_ERR_BUSOFF, 0, 0, {1, 0, 0, 0}},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_OVERFLOW, 0, {0, 1, 0, 0}},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW, 0, {0, 0, 1, 0}},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE, 0, {0, 0, 0, 0}},
        {CAN_ERR_PROT, 0, CAN_ERR_PROT_FORM, {0, 0, 1, 0}},
        {CAN_ERR_PROT | CAN_ERR_BUSERROR, 0, CAN_ERR_PROT_TX | CAN_ERR_PROT_BIT, {0, 0, 0, 1}},
        {CAN_ERR_BUSERROR, 0, 0, {0, 0, 1, 0}},
        {CAN_ERR_TX_TIMEOUT, 0, 0, {0, 0, 0, 1}},
        {CAN_ERR_ACK, 0, 0, {0, 0, 0, 1}},
        {CAN_ERR_ACK | CAN_ERR_TX_TIMEOUT, 0, 0, {0, 0, 0, 1}},  // once a frame
        {CAN_ERR_LOSTARB | CAN_ERR_RESTARTED | CAN_ERR_TRX, 0, 0, {0, 0, 0, 0}},
        {CAN_ERR_BUSOFF | CAN_ERR_CRTL,
         CAN_ERR_CRTL_TX_OVERFLOW | CAN_ERR_CRTL_RX_OVERFLOW,
         0,
         {1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        // In the Linux error-frame layout, data[1] holds the controller details and data[2] the
        // protocol error type.
        WatchFrame f = frameOf(CAN_ERR_FLAG | c.classes, CAN_ERR_DLC);
        f.data[1] = c.controller;
        f.data[2] = c.protocol;
        const BusCounts got = errorCounts(f);
        SCOPED_TRACE(c.classes);
        EXPECT_EQ(got.busOff, c.counts.busOff);
        EXPECT_EQ(got.txFull, c.counts.txFull);
        EXPECT_EQ(got.rxErrors, c.counts.rxErrors);
        EXPECT_EQ(got.txErrors, c.counts.txErrors);
    }
    // A data frame whose identifier has the same low bits counts nothing.
    EXPECT_FALSE(errorCounts(frameOf(CAN_ERR_BUSOFF | CAN_EFF_FLAG, 8)).any());
}

}  // namespace
}  // namespace watch

// The length on the wire of a CAN frame with a 29-bit identifier, and so the
// bus load of the frames a stretch of time carried. Stuff bits are not
// counted (they depend on the data); the figure is the frame's fixed fields:
// start 1, identifier 11 + SRR 1 + IDE 1 + 18, RTR 1, reserved 2, DLC 4,
// data 8 per byte, CRC 15 + delimiter 1, ACK 2, end of frame 7, interframe 3.
//
//   canFrameBits(0) -> 67       canFrameBits(8) -> 131
//   canStandardFrameBits(0) -> 47 (an 11-bit identifier: no SRR, IDE in the
//                                  control field, no 18-bit extension, one reserved bit)
//   busShare(2400 frames of 1 byte, 1 s) -> 2400 * 75 / 1e6 = 0.18
#ifndef KELTO_PLATFORM_FRAME_BITS_H
#define KELTO_PLATFORM_FRAME_BITS_H

#include <cstdint>

namespace kelto {

// The bus's bit rate: every bus of the controller runs at 1 Mbit/s.
constexpr int64_t CAN_BITS_PER_SECOND = 1000000;

// Bits on the wire of an extended frame with `dataBytes` (0 to 8) bytes.
constexpr int canFrameBits(int dataBytes) {
    return 67 + 8 * dataBytes;
}

// Bits on the wire of a standard frame (11-bit identifier) with `dataBytes`
// (0 to 8) bytes: start 1, identifier 11, RTR 1, IDE 1, reserved 1, DLC 4,
// data, CRC 15 + delimiter 1, ACK 2, end of frame 7, interframe 3.
constexpr int canStandardFrameBits(int dataBytes) {
    return 47 + 8 * dataBytes;
}

// The share (0 to 1) of `spanUs` microseconds that `bits` bits took.
constexpr double busShare(int64_t bits, int64_t spanUs) {
    return spanUs <= 0 ? 0.0
                       : static_cast<double>(bits) /
                             (static_cast<double>(spanUs) * CAN_BITS_PER_SECOND / 1e6);
}

}  // namespace kelto

#endif

// One frame as kelto_watch sees it, from a live stream or a candump log.
//
//   {timeUs 1500000, canId 0x08072403 | CAN_EFF_FLAG, len 1, data {0}}
//     -> the presence frame of lighting controller 3, 1.5 s after the start
#ifndef KELTO_WATCH_WATCH_FRAME_H
#define KELTO_WATCH_WATCH_FRAME_H

#include <linux/can.h>

#include <cstdint>

namespace watch {

// The largest payload a log line may carry (a CAN FD frame).
constexpr int MAX_FRAME_BYTES = 64;

struct WatchFrame {
    int64_t timeUs = 0;  // microseconds since the watch started
    // The identifier with the flags of linux/can.h: CAN_EFF_FLAG for a
    // 29-bit identifier, CAN_RTR_FLAG for a remote frame, CAN_ERR_FLAG for
    // an error frame (its classes in the identifier, linux/can/error.h).
    uint32_t canId = 0;
    uint8_t len = 0;  // payload bytes (a remote frame: its requested length)
    bool fd = false;  // a CAN FD frame (`##` in a log)
    uint8_t data[MAX_FRAME_BYTES] = {};
};

}  // namespace watch

#endif

// Scripted fake of the CAN library's stream and status calls
// (CANSessionMux.h), for unit tests on virtual time (link `kelto_fake_stream`
// and `kelto_virtual_clock`). A frame is handed to a read once the virtual
// clock reached its time; its stamp is the library's clock then: virtual
// milliseconds plus an offset, wrapping at 2^32.
//
//   fakeStreamArrive(kelto::nowUs() + 50000, 0x08072403, {0});
//   kelto::sleepMs(60);
//   readStreamSession(...) -> that frame, stamp (now + 50 ms) in ms + offset
#ifndef KELTO_TESTS_FAKE_STREAM_H
#define KELTO_TESTS_FAKE_STREAM_H

#include <cstdint>
#include <vector>

// Forgets frames, settings and calls.
void fakeStreamReset();

// A frame on the bus at virtual time atUs.
void fakeStreamArrive(int64_t atUs, uint32_t id, std::vector<uint8_t> data);

// The library's clock: virtual time in ms plus this (wrapping); default 0.
void fakeStreamSetStampOffsetMs(uint32_t offsetMs);

// What openStreamSession writes to *status (default 0).
void fakeStreamSetOpenStatus(int32_t status);

// What getCANStatus answers from now on: the cumulative counters.
struct FakeCanStatus {
    float busShare = 0;
    uint32_t busOff = 0, txFull = 0, rxErrors = 0, txErrors = 0;
    int32_t status = 0;
};
void fakeStreamSetCanStatus(const FakeCanStatus& status);

// What the calls saw: the open's identifier and mask, whether the stream
// was closed, the number of getCANStatus calls.
struct FakeStreamCalls {
    int opens = 0;
    uint32_t openId = 0, openMask = 0, openMax = 0;
    bool closed = false;
    int statusCalls = 0;
    int reads = 0;
};
const FakeStreamCalls& fakeStreamCalls();

#endif

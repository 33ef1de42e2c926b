/*
 * Wraps the CAN library's stream and status calls and turns its millisecond stamps into watch
 * time. StampUnwrap extends the 32-bit stamps, StreamTime ties the first stamp to the watch's
 * local start, and countsBetween turns two cumulative counter readings into interval counts.
 * LiveStream owns one session handle, which the destructor closes only when open succeeded.
 */
#include "live_stream.h"

#include "kelto_stream_extras.h"

// The stand-in's count of the frames a stream dropped. The controller's own
// library lacks it: weak, so that a program linked against either loads, and
// checked for null before each call.
extern "C" __attribute__((weak)) uint32_t KELTO_CANSessionMux_streamDropped(uint32_t sessionHandle);

namespace watch {

int64_t StampUnwrap::unwrap(uint32_t stampMs) {
    if (!started_) {
        started_ = true;
        value_ = stampMs;
    } else {
        // The unsigned difference cast to int32 is the signed step nearest the last stamp: last
        // 0xFFFFFFF0 and stamp 0x10 give +32, so the value keeps counting past 2^32.
        value_ += static_cast<int32_t>(stampMs - last_);
    }
    last_ = stampMs;
    return value_;
}

int64_t StreamTime::frameUs(uint32_t stampMs, int64_t localUs) {
    const int64_t stampUs = unwrap_.unwrap(stampMs) * 1000;
    if (!tied_) {
        tied_ = true;
        // A first frame stamped 5000 ms and read 200 ms after the start gives origin 4800000 us,
        // so that frame's time is 200000 us.
        originUs_ = stampUs - (localUs - startLocalUs_);
    }
    newestUs_ = stampUs - originUs_;
    newestReadUs_ = localUs;
    return newestUs_;
}

int64_t StreamTime::nowUs(int64_t localUs) const {
    return tied_ ? newestUs_ + (localUs - newestReadUs_) : localUs - startLocalUs_;
}

int32_t readCanStatus(CanStatus* out) {
    int32_t status = 0;
    FRC_NetworkCommunication_CANSessionMux_getCANStatus(&out->busShare, &out->busOff, &out->txFull,
                                                        &out->rxErrors, &out->txErrors, &status);
    return status;
}

BusCounts countsBetween(const CanStatus& before, const CanStatus& after) {
    BusCounts counts;
    // Unsigned subtraction wraps, so a counter that passed 2^32 between the two readings still
    // gives the right difference.
    counts.busOff = static_cast<uint32_t>(after.busOff - before.busOff);
    counts.txFull = static_cast<uint32_t>(after.txFull - before.txFull);
    counts.rxErrors = static_cast<uint32_t>(after.rxErrors - before.rxErrors);
    counts.txErrors = static_cast<uint32_t>(after.txErrors - before.txErrors);
    return counts;
}

LiveStream::~LiveStream() {
    if (open_) FRC_NetworkCommunication_CANSessionMux_closeStreamSession(handle_);
}

int32_t LiveStream::open() {
    int32_t status = 0;
    FRC_NetworkCommunication_CANSessionMux_openStreamSession(&handle_, 0, 0, QUEUE_FRAMES, &status);
    open_ = status == 0;
    return status;
}

uint32_t LiveStream::read(tCANStreamMessage* out, int32_t* status) {
    uint32_t count = 0;
    *status = 0;
    FRC_NetworkCommunication_CANSessionMux_readStreamSession(handle_, out, READ_BATCH, &count,
                                                             status);
    return *status == 0 ? count : 0;
}

std::optional<uint64_t> LiveStream::dropped() const {
    if (!open_ || KELTO_CANSessionMux_streamDropped == nullptr) return std::nullopt;
    return KELTO_CANSessionMux_streamDropped(handle_);
}

}  // namespace watch

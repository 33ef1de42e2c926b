/*
 * Stands in for the CAN library's stream and status C calls with a scripted fake that runs on the
 * virtual clock. Tests queue frames with fakeStreamArrive, which keeps them sorted by time;
 * readStreamSession hands over the frames whose time has come, oldest first, up to toRead, stamped
 * in milliseconds plus a settable offset. The open writes a fixed handle and a settable status and
 * records its arguments; close marks that handle closed. All state lives at file level until
 * fakeStreamReset, which tests call between cases.
 */
#include "fake_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "CANSessionMux.h"
#include "clock.h"

namespace {

struct Pending {
    int64_t atUs;
    uint32_t id;
    std::vector<uint8_t> data;
};

std::deque<Pending> pending;  // in time order
uint32_t offsetMs = 0;
int32_t openStatus = 0;
FakeCanStatus canStatus;
FakeStreamCalls calls;
// The only handle open ever gives; reads with any other handle fail.
constexpr uint32_t HANDLE = 7;

}  // namespace

void fakeStreamReset() {
    pending.clear();
    offsetMs = 0;
    openStatus = 0;
    canStatus = FakeCanStatus{};
    calls = FakeStreamCalls{};
}

void fakeStreamArrive(int64_t atUs, uint32_t id, std::vector<uint8_t> data) {
    Pending p{atUs, id, std::move(data)};
    // upper_bound puts a frame after those with an equal time, so frames at 10, 20, 10 come out as
    // 10, 10 (the later one), 20.
    auto at = std::upper_bound(pending.begin(), pending.end(), atUs,
                               [](int64_t t, const Pending& q) { return t < q.atUs; });
    pending.insert(at, std::move(p));
}

void fakeStreamSetStampOffsetMs(uint32_t ms) {
    offsetMs = ms;
}

void fakeStreamSetOpenStatus(int32_t status) {
    openStatus = status;
}

void fakeStreamSetCanStatus(const FakeCanStatus& status) {
    canStatus = status;
}

const FakeStreamCalls& fakeStreamCalls() {
    return calls;
}

extern "C" void FRC_NetworkCommunication_CANSessionMux_openStreamSession(
    uint32_t* handle, uint32_t messageID, uint32_t mask, uint32_t maxMessages, int32_t* status) {
    ++calls.opens;
    calls.openId = messageID;
    calls.openMask = mask;
    calls.openMax = maxMessages;
    *handle = HANDLE;
    *status = openStatus;
}

extern "C" void FRC_NetworkCommunication_CANSessionMux_readStreamSession(
    uint32_t handle, tCANStreamMessage* messages, uint32_t toRead, uint32_t* read,
    int32_t* status) {
    ++calls.reads;
    *read = 0;
    *status = handle == HANDLE && !calls.closed ? 0 : ERR_CANSessionMux_NotAllowed;
    if (*status != 0) return;
    const int64_t now = kelto::nowUs();
    // A frame due exactly at now is handed over; later ones wait in the queue.
    while (*read < toRead && !pending.empty() && pending.front().atUs <= now) {
        const Pending& p = pending.front();
        tCANStreamMessage& m = messages[(*read)++];
        m.messageID = p.id;
        // A frame at 1234567 us is stamped 1234 ms plus the offset; the unsigned sum wraps at
        // 2^32.
        m.timeStamp = static_cast<uint32_t>(p.atUs / 1000) + offsetMs;
        std::memset(m.data, 0, sizeof m.data);
        // Payloads longer than 8 bytes are cut to 8; the unused bytes stay zero from the memset.
        m.dataSize = static_cast<uint8_t>(std::min<size_t>(p.data.size(), 8));
        if (m.dataSize > 0) std::memcpy(m.data, p.data.data(), m.dataSize);
        pending.pop_front();
    }
}

extern "C" void FRC_NetworkCommunication_CANSessionMux_closeStreamSession(uint32_t handle) {
    // Closing any other handle is ignored.
    if (handle == HANDLE) calls.closed = true;
}

extern "C" void FRC_NetworkCommunication_CANSessionMux_getCANStatus(float* share, uint32_t* busOff,
                                                                    uint32_t* txFull,
                                                                    uint32_t* rxErrors,
                                                                    uint32_t* txErrors,
                                                                    int32_t* status) {
    // Each call is counted, and all six values come from the last fakeStreamSetCanStatus.
    ++calls.statusCalls;
    *share = canStatus.busShare;
    *busOff = canStatus.busOff;
    *txFull = canStatus.txFull;
    *rxErrors = canStatus.rxErrors;
    *txErrors = canStatus.txErrors;
    *status = canStatus.status;
}

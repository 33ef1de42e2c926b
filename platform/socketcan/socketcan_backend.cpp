// A Linux CAN interface as a backend of the stand-in CAN library
// (KELTO_CAN_BUS=socketcan:IFACE). The socket is bound when the session
// opens, so the kernel queues only frames that reached the bus after that;
// each receive drains the queue into the newest unread frame per identifier.
//
// A stream is a CAN_RAW socket of its own, bound to the interface with a
// kernel filter for its id/mask, drained into its queue (stream_queue.h) at
// each read, so it takes nothing from the receive socket or another stream.
// Time stamps are the kernel's (SO_TIMESTAMP). The kernel hands a socket
// the frames of every other socket of the machine (loopback), so a stream's
// socket also gets the frames this backend sent: each stream keeps the
// backend's sends that match it, in order, and drops the looped-back copy
// (a frame marked as sent on this machine that equals the oldest such send).
//
// The bus's state: a watch socket (openWatchSocket) opened at the first
// status call takes every frame and error frame; a call reports the share
// of the frames drained since the previous call (the first call has seen
// none yet: 0) and counts from the error frames seen since the first call:
//   bus-off:  CAN_ERR_BUSOFF
//   tx full:  CAN_ERR_CRTL with CAN_ERR_CRTL_TX_OVERFLOW (the controller's
//             transmit buffer overflowed)
//   rx:       CAN_ERR_CRTL with RX_OVERFLOW, RX_WARNING or RX_PASSIVE;
//             CAN_ERR_PROT on reception
//   tx:       CAN_ERR_CRTL with TX_WARNING or TX_PASSIVE; CAN_ERR_PROT on
//             transmission (CAN_ERR_PROT_TX); CAN_ERR_TX_TIMEOUT; CAN_ERR_ACK
// raised to what the driver reports over rtnetlink where it does: the
// bus-off count of its statistics (or 1 while it is bus-off), its receive
// and transmit error counters. A virtual bus reports no errors.
#include "socketcan_backend.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "clock.h"
#include "frame_bits.h"
#include "socketcan.h"
#include "stream_queue.h"

namespace kelto::socketcan {

using bus::BusFrame;
using bus::BusStatus;
using bus::CanBackend;
using bus::Received;
using bus::StreamResult;
using bus::UpdateLock;

namespace {

// Sends a stream waits to see come back, at most: one never echoed (the
// interface lost it) leaves after this many newer ones.
constexpr size_t MAX_ECHOES = 1024;

bool sameFrame(const BusFrame& a, const BusFrame& b) {
    return a.id == b.id && a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
}

struct Stream {
    Stream(int socket, uint32_t wantId, uint32_t wantMask, uint32_t maxMessages)
        : fd(socket), id(wantId), mask(wantMask), queue(maxMessages) {}
    Stream(Stream&& o) noexcept
        : fd(o.fd), id(o.id), mask(o.mask), queue(std::move(o.queue)), echoes(std::move(o.echoes)) {
        o.fd = -1;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream& operator=(Stream&&) = delete;
    ~Stream() {
        if (fd >= 0) close(fd);
    }
    bool matches(uint32_t frameId) const { return (frameId & mask) == (id & mask); }

    int fd;
    uint32_t id;
    uint32_t mask;
    bus::StreamQueue queue;
    std::deque<BusFrame> echoes;  // this backend's sends still to come back, oldest first
};

// The counts of one error frame (the table in the comment at the top).
void countErrorFrame(const WatchedFrame& f, uint64_t counts[4]) {
    enum { kOff, kFull, kRx, kTx };
    const uint32_t cls = f.canId & CAN_ERR_MASK;
    if (cls & CAN_ERR_BUSOFF) ++counts[kOff];
    if (cls & CAN_ERR_CRTL) {
        const uint8_t c = f.data[1];
        if (c & CAN_ERR_CRTL_TX_OVERFLOW) ++counts[kFull];
        if (c & (CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_RX_PASSIVE))
            ++counts[kRx];
        if (c & (CAN_ERR_CRTL_TX_WARNING | CAN_ERR_CRTL_TX_PASSIVE)) ++counts[kTx];
    }
    if (cls & CAN_ERR_PROT) ++counts[(f.data[2] & CAN_ERR_PROT_TX) ? kTx : kRx];
    if (cls & (CAN_ERR_TX_TIMEOUT | CAN_ERR_ACK)) ++counts[kTx];
}

uint32_t atMost32(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

// Identifiers held at once: past it the oldest unread frame is dropped, so
// that a flood of distinct identifiers cannot grow the table without bound.
constexpr size_t MAX_PENDING_IDS = 4096;

class SocketCanBackend : public CanBackend {
  public:
    SocketCanBackend(int fd, std::string iface) : fd_(fd), iface_(std::move(iface)) {}
    ~SocketCanBackend() override {
        close(fd_);
        if (watchFd_ >= 0) close(watchFd_);
        for (const auto& [kind, lockFd] : locks_) close(lockFd);
    }
    SocketCanBackend(const SocketCanBackend&) = delete;
    SocketCanBackend& operator=(const SocketCanBackend&) = delete;

    bool send(const BusFrame& frame, std::string* error) override {
        if (!writeCanFrame(fd_, iface_, frame, error)) return false;
        for (auto& [handle, s] : streams_.all()) {
            if (!s.matches(frame.id)) continue;
            s.echoes.push_back(frame);
            if (s.echoes.size() > MAX_ECHOES) s.echoes.pop_front();
        }
        return true;
    }

    StreamResult openStream(uint32_t id, uint32_t mask, uint32_t maxMessages, int64_t nowUs,
                            uint32_t* handle, std::string* error) override {
        (void)nowUs;  // the stream starts when its socket is bound, just now
        if (streams_.all().size() >= bus::MAX_STREAMS) return StreamResult::kTooMany;
        Stream s(openCanSocket(iface_, error), id, mask, maxMessages);
        if (s.fd < 0 || !setCanFilter(s.fd, id, mask, error)) return StreamResult::kError;
        // Frames queued between the bind and the filter fail the check in drainStream.
        return streams_.add(std::move(s), handle) ? StreamResult::kOk : StreamResult::kTooMany;
    }

    StreamResult readStream(uint32_t handle, int64_t nowUs, BusFrame* out, uint32_t capacity,
                            uint32_t* count, std::string* error) override {
        (void)nowUs;
        Stream* s = streams_.find(handle);
        if (s == nullptr) return StreamResult::kUnknownHandle;
        if (!drainStream(*s, error)) return StreamResult::kError;
        *count = s->queue.take(out, capacity);
        return StreamResult::kOk;
    }

    bool closeStream(uint32_t handle) override { return streams_.remove(handle); }

    bool streamDropped(uint32_t handle, uint32_t* dropped) override {
        return streams_.dropped(handle, dropped);
    }

    bool status(int64_t nowUs, BusStatus* out, std::string* error) override {
        if (watchFd_ < 0) {
            watchFd_ = openWatchSocket(iface_, error);
            if (watchFd_ < 0) return false;
            watchSinceUs_ = nowUs;
        }
        int64_t bits = 0;
        WatchedBatch batch;
        do {
            if (!readWatchedFrames(watchFd_, iface_, &batch, error)) return false;
            for (int i = 0; i < batch.count; ++i) {
                const WatchedFrame& f = batch.frames[i];
                if (f.canId & CAN_ERR_FLAG)
                    countErrorFrame(f, errorCounts_);
                else
                    bits += canFrameBits(f.len);
            }
        } while (batch.taken == CAN_BATCH);
        out->share = busShare(bits, nowUs - watchSinceUs_);
        watchSinceUs_ = nowUs;
        InterfaceErrors driver;
        std::string ignored;  // a driver that does not answer leaves the counted errors
        const bool known = interfaceErrors(iface_, &driver, &ignored);
        uint64_t busOff = errorCounts_[0];
        if (known && driver.haveStats) busOff = std::max<uint64_t>(busOff, driver.busOff);
        if (known && driver.haveState && driver.state == CAN_STATE_BUS_OFF)
            busOff = std::max<uint64_t>(busOff, 1);
        out->busOff = atMost32(busOff);
        out->txFull = atMost32(errorCounts_[1]);
        out->rxErrors = atMost32(std::max<uint64_t>(
            errorCounts_[2], known && driver.haveCounters ? driver.rxErrors : 0));
        out->txErrors = atMost32(std::max<uint64_t>(
            errorCounts_[3], known && driver.haveCounters ? driver.txErrors : 0));
        return true;
    }

    UpdateLock lockUpdates(uint16_t bootHighHalf, std::string* error) override {
        if (locks_.count(bootHighHalf) != 0) return UpdateLock::kHeld;
        int lockFd = -1;
        const UpdateLock got = lockInterfaceUpdates(iface_, bootHighHalf, &lockFd, error);
        if (got == UpdateLock::kHeld) locks_[bootHighHalf] = lockFd;
        return got;
    }

    Received receive(uint32_t wantId, uint32_t mask, int64_t nowUs, BusFrame* out,
                     std::string* error) override {
        (void)nowUs;  // frames carry the kernel's receive time; all queued ones are past
        if (!drain(error)) return Received::kError;
        auto best = pending_.end();
        if (mask == ~0u) {
            best = pending_.find(wantId);
        } else {
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if ((it->first & mask) != (wantId & mask)) continue;
                if (best == pending_.end() || it->second.timeUs > best->second.timeUs) best = it;
            }
        }
        if (best == pending_.end()) return Received::kNothing;
        *out = best->second;
        pending_.erase(best);
        return Received::kFrame;
    }

  private:
    // Moves every frame queued on the stream's socket into its queue, but
    // the looped-back copies of this backend's sends.
    bool drainStream(Stream& s, std::string* error) {
        CanBatch batch;
        do {
            if (!readCanFrames(s.fd, iface_, &batch, error)) return false;
            for (int i = 0; i < batch.count; ++i) {
                const BusFrame& f = batch.frames[i];
                if (!s.matches(f.id)) continue;
                if (batch.fromThisHost[i] && !s.echoes.empty() && sameFrame(s.echoes.front(), f)) {
                    s.echoes.pop_front();
                    continue;
                }
                s.queue.push(f);
            }
        } while (batch.taken == CAN_BATCH);
        return true;
    }

    // Moves every queued frame into pending_, a newer frame of an identifier
    // replacing the unread older one.
    bool drain(std::string* error) {
        BusFrame f{};
        for (;;) {
            switch (readCanFrame(fd_, iface_, &f, error)) {
                case Received::kError:
                    return false;
                case Received::kNothing:
                    return true;
                case Received::kFrame:
                    keep(f);
                    break;
            }
        }
    }

    void keep(const BusFrame& f) {
        if (pending_.size() >= MAX_PENDING_IDS && pending_.find(f.id) == pending_.end()) {
            auto oldest = pending_.begin();
            for (auto it = pending_.begin(); it != pending_.end(); ++it)
                if (it->second.timeUs < oldest->second.timeUs) oldest = it;
            pending_.erase(oldest);
        }
        pending_[f.id] = f;
    }

    int fd_;
    std::string iface_;
    std::unordered_map<uint32_t, BusFrame> pending_;
    std::map<uint16_t, int> locks_;  // kind -> descriptor holding its flock
    bus::StreamTable<Stream> streams_;
    int watchFd_ = -1;  // the status calls' socket, from the first one on
    int64_t watchSinceUs_ = 0;
    uint64_t errorCounts_[4] = {};  // bus-off, tx full, rx, tx: error frames seen
};

}  // namespace

std::unique_ptr<CanBackend> openSocketCanBackend(const std::string& iface, int64_t startUs,
                                                 std::string* error) {
    (void)startUs;  // the session starts when the socket is bound, just now
    const int fd = openCanSocket(iface, error);
    if (fd < 0) return nullptr;
    return std::make_unique<SocketCanBackend>(fd, iface);
}

}  // namespace kelto::socketcan

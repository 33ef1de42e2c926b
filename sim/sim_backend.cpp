// The simulated bus as a backend of the stand-in CAN library: frames a
// tool sends go to the simulated devices (sim_bus.h); receives read the
// devices' frames with this process's view of what it has been handed.
// Update locks are flock()s on files in the bus directory, one per
// bootloader kind: update-1b07.lock, update-1a07.lock.
#include "sim_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "file_lock.h"
#include "frame_bits.h"
#include "sim_bus.h"
#include "sim_stream.h"
#include "stream_queue.h"

namespace kelto::sim {

using bus::BusFrame;
using bus::BusStatus;
using bus::CanBackend;
using bus::Received;
using bus::StreamResult;
using bus::UpdateLock;

namespace {

// The sender number of a new backend: the process ID and a count of the
// backends this process opened, so that no two backends alive on one
// machine share one (a forked child has its own process ID).
uint64_t newSender() {
    static std::atomic<uint32_t> opened{0};
    return static_cast<uint64_t>(getpid()) << 32 | ++opened;
}

BusFrame toBusFrame(const FrameRec& f) {
    BusFrame out{};
    out.timeUs = f.timeUs;
    out.id = f.id;
    out.len = f.len;
    std::memcpy(out.data, f.data, sizeof out.data);
    return out;
}

struct SimStream {
    StreamCursor cursor;
    bus::StreamQueue queue;
};

class SimBackend : public CanBackend {
  public:
    SimBackend(std::unique_ptr<Bus> bus, int64_t startUs)
        : bus_(std::move(bus)), sender_(newSender()) {
        view_.started = true;
        view_.startUs = startUs;
    }

    ~SimBackend() override {
        for (const auto& held : locks_) close(held.second);  // closing releases the flock
    }

    bool send(const BusFrame& frame, std::string* error) override {
        FrameRec f{};
        f.timeUs = frame.timeUs;
        f.id = frame.id;
        f.len = frame.len;
        std::memcpy(f.data, frame.data, sizeof f.data);
        return busSend(*bus_, f, error, sender_);
    }

    Received receive(uint32_t wantId, uint32_t mask, int64_t nowUs, BusFrame* out,
                     std::string* error) override {
        FrameRec f{};
        switch (busReceive(*bus_, view_, wantId, mask, nowUs, &f, error)) {
            case kReceiveError:
                return Received::kError;
            case kNothing:
                return Received::kNothing;
            case kReceived:
                break;
        }
        *out = toBusFrame(f);
        return Received::kFrame;
    }

    StreamResult openStream(uint32_t id, uint32_t mask, uint32_t maxMessages, int64_t nowUs,
                            uint32_t* handle, std::string* error) override {
        SimStream s{StreamCursor{}, bus::StreamQueue(maxMessages)};
        if (streams_.all().size() >= bus::MAX_STREAMS) return StreamResult::kTooMany;
        if (!openStreamCursor(*bus_, id, mask, sender_, nowUs, &s.cursor, error))
            return StreamResult::kError;
        return streams_.add(std::move(s), handle) ? StreamResult::kOk : StreamResult::kTooMany;
    }

    StreamResult readStream(uint32_t handle, int64_t nowUs, BusFrame* out, uint32_t capacity,
                            uint32_t* count, std::string* error) override {
        SimStream* s = streams_.find(handle);
        if (s == nullptr) return StreamResult::kUnknownHandle;
        std::vector<FrameRec> frames;
        uint64_t lost = 0;
        if (!streamFrames(*bus_, s->cursor, nowUs, s->queue.max, &frames, &lost, error))
            return StreamResult::kError;
        s->queue.addDropped(lost);
        for (const FrameRec& f : frames) s->queue.push(toBusFrame(f));
        *count = s->queue.take(out, capacity);
        return StreamResult::kOk;
    }

    bool closeStream(uint32_t handle) override { return streams_.remove(handle); }

    bool streamDropped(uint32_t handle, uint32_t* dropped) override {
        return streams_.dropped(handle, dropped);
    }

    bool status(int64_t nowUs, BusStatus* out, std::string* error) override {
        int64_t bits = 0, spanUs = 0;
        if (!busLoad(*bus_, load_, nowUs, &bits, &spanUs, error)) return false;
        const BusImage* image = busView(*bus_, error);
        if (image == nullptr) return false;
        uint32_t counts[kBusCounterCount];
        busCounters(image->faults, nowUs, counts);
        out->share = busShare(bits, spanUs);
        out->busOff = counts[kBusOff];
        out->txFull = counts[kTxFull];
        out->rxErrors = counts[kRxErrors];
        out->txErrors = counts[kTxErrors];
        return true;
    }

    UpdateLock lockUpdates(uint16_t bootHighHalf, std::string* error) override {
        if (locks_.count(bootHighHalf) != 0) return UpdateLock::kHeld;
        const std::string path = bus_->dir + "/" + updateLockName(bootHighHalf);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const UpdateLock got = flockWithoutWaiting(fd, path, error);
        if (got == UpdateLock::kHeld) locks_[bootHighHalf] = fd;
        return got;
    }

  private:
    std::unique_ptr<Bus> bus_;
    uint64_t sender_;  // marks this backend's frames in the frame log
    ReceiveView view_;
    bus::StreamTable<SimStream> streams_;
    LoadCursor load_;
    std::map<uint16_t, int> locks_;  // kind -> descriptor holding its flock
};

}  // namespace

std::unique_ptr<CanBackend> openSimBackend(const std::string& dir, int64_t startUs,
                                           std::string* error) {
    std::unique_ptr<Bus> bus = openBus(dir, error);
    if (!bus) return nullptr;
    return std::make_unique<SimBackend>(std::move(bus), startUs);
}

bool simBusIsEmpty(const std::string& dir) {
    std::string error;
    std::unique_ptr<Bus> bus = openBus(dir, &error);
    const BusImage* image = bus ? busView(*bus, &error) : nullptr;
    if (!image) return false;
    for (uint32_t i = 0; i < image->header.slotCount; ++i)
        if (image->slots[i].used) return false;
    return true;
}

}  // namespace kelto::sim

// The bus calls of sim_bus.h, over the state file (state_file.h), the trace
// (trace_log.h) and the locks (bus_lock.h). The trace calls of sim_bus.h are
// in trace_log.cpp, the path names in bus_files.cpp.
#include "sim_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "bus_files.h"
#include "bus_lock.h"
#include "device_model.h"
#include "state_file.h"
#include "trace_log.h"

namespace kelto::sim {

namespace {

// Only the bits set in mask are compared. Mask 0 matches every ID, and ~0u demands an exact match.
// Example: id 0x08073805 against wantId 0x08073800 with mask 0xFFFFFFC0 matches, because the low
// six bits are ignored.
bool matches(uint32_t id, uint32_t wantId, uint32_t mask) {
    return (id & mask) == (wantId & mask);
}

// True when the view may be handed the frame: not seen, not before the session.
bool unseen(const ReceiveView& view, const FrameRec& f) {
    // Frames from before the session are never handed over. Per ID, only a frame strictly newer
    // than the last one handed counts as unseen.
    if (f.timeUs < view.startUs) return false;
    auto it = view.lastHandedUs.find(f.id);
    return it == view.lastHandedUs.end() || f.timeUs > it->second;
}

}  // namespace

// Each descriptor is closed only if it was opened. openBus can return early with some still at -1.
Bus::~Bus() {
    if (stateFd >= 0) close(stateFd);
    if (traceFd >= 0) close(traceFd);
    if (dirFd >= 0) close(dirFd);
}

std::unique_ptr<Bus> openBus(const std::string& dir, std::string* error) {
    // Ignoring SIGXFSZ makes a write past the file size limit fail with an error instead of
    // killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (!makeDirs(dir, error)) return nullptr;
    auto bus = std::make_unique<Bus>();
    bus->dir = dir;
    bus->dirFd = openDirectory(dir, error);
    if (bus->dirFd < 0) return nullptr;
    bus->stateFd = openInDir(*bus, kStateName, O_RDWR);
    // A missing state file is created and opened again. Any other open failure is reported with
    // the state path.
    if (bus->stateFd < 0 && errno == ENOENT) {
        if (!createState(*bus, error)) return nullptr;
        bus->stateFd = openInDir(*bus, kStateName, O_RDWR);
    }
    if (bus->stateFd < 0) {
        *error = openError(statePath(dir));
        return nullptr;
    }
    struct stat st {};
    if (fstat(bus->stateFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = statePath(dir) + " is not a regular file";
        return nullptr;
    }
    bus->stateIno = st.st_ino;
    bus->stateDev = st.st_dev;
    if (!initialiseIfBlank(*bus, error)) return nullptr;
    return bus;
}

// Delivers the frame to the devices at its own time, with the state and trace locked exclusively.
// The frame and its replies are logged with the sender. The trace is appended before the inner
// scope releases the lock.
bool busSend(Bus& bus, const FrameRec& frame, std::string* error, uint64_t sender) {
    {
        FileLock lock(bus, bus.stateFd, LOCK_EX, kStateAndTraceLock);
        if (!lockedAndLoaded(bus, lock, error)) return false;
        Effects fx;
        BusImage& c = bus.cache;
        deliverFrame(c.slots.data(), static_cast<int>(c.header.slotCount), frame, frame.timeUs,
                     &fx);
        if (!logFrames(bus, frame, sender, fx.replies, error)) return false;
        // Slots and replies are stored only when a device changed or answered. Otherwise only the
        // log counts are written.
        const bool changed = fx.dirty.any() || !fx.replies.empty();
        if (!(changed ? storeEffects(bus, fx, error) : storeLogCounts(bus, error))) return false;
        appendTrace(bus, frame);
    }
    return true;
}

// Hands back a single frame per call: the newest unseen match among computed presence frames and
// ring entries. Example: an unseen presence frame at 1000 and a reply at 1500 both match, and the
// reply is handed first. If both carry one ID, the presence frame is then never handed, being
// older than the last one handed.
ReceiveResult busReceive(Bus& bus, ReceiveView& view, uint32_t wantId, uint32_t mask, int64_t nowUs,
                         FrameRec* out, std::string* error) {
    if (!view.started) {
        view.started = true;
        view.startUs = nowUs;
    }
    // The shared lock is taken only when the cached copy is stale.
    if (!cacheCurrent(bus)) {
        FileLock lock(bus, bus.stateFd, LOCK_SH, kStateLock);
        if (!lockedAndLoaded(bus, lock, error)) return kReceiveError;
    }
    const BusImage& c = bus.cache;
    FrameRec best{};
    bool found = false;
    for (uint32_t i = 0; i < c.header.slotCount; ++i) {
        const Device& d = c.slots[i];
        if (!d.used || !matches(presenceIdOf(d), wantId, mask)) continue;
        int64_t t = latestPresenceUs(d, nowUs);
        if (t < 0) continue;
        FrameRec f = presenceFrame(d, t);
        if (unseen(view, f) && (!found || t > best.timeUs)) {
            best = f;
            found = true;
        }
    }
    for (const FrameRec& f : c.ring) {
        // A zero time marks an empty ring entry. Frames timed after nowUs have not reached the bus
        // yet.
        if (f.timeUs == 0 || f.timeUs > nowUs || !matches(f.id, wantId, mask)) continue;
        if (unseen(view, f) && (!found || f.timeUs > best.timeUs)) {
            best = f;
            found = true;
        }
    }
    if (!found) return kNothing;
    view.lastHandedUs[best.id] = best.timeUs;
    *out = best;
    appendTraceLocked(bus, best);
    return kReceived;
}

bool busRead(Bus& bus, BusImage* image, std::string* error) {
    FileLock lock(bus, bus.stateFd, LOCK_SH, kStateLock);
    if (!lockedAndLoaded(bus, lock, error)) return false;
    *image = bus.cache;
    return true;
}

// Stores the header, the ring and the slots up to the last one that differs
// from the cached copy.
bool busEdit(Bus& bus, const BusEdit& edit, std::string* error) {
    FileLock lock(bus, bus.stateFd, LOCK_EX, kStateLock);
    if (!lockedAndLoaded(bus, lock, error)) return false;
    // The edit works on a copy, so a failed or invalid edit leaves the cache and the file as they
    // were.
    BusImage image = bus.cache;
    if (!edit(image, error)) return false;
    std::string why;
    if (!validHeader(image.header, &why) || !validImage(image, &why)) {
        *error = "refused to store an invalid state: " + why;
        return false;
    }
    // Stays -1 when no slot changed. Example: changes in slots 1 and 3 give 3.
    int lastSlot = -1;
    for (uint32_t i = 0; i < image.header.slotCount; ++i) {
        if (std::memcmp(&image.slots[i], &bus.cache.slots[i], sizeof(Device)) != 0)
            lastSlot = static_cast<int>(i);
    }
    bus.cache = std::move(image);
    return storeState(bus, lastSlot, error);
}

// The state lock is released before the trace is cleared.
bool busClear(Bus& bus, std::string* error) {
    {
        FileLock lock(bus, bus.stateFd, LOCK_EX, kStateLock);
        if (!lock.ok()) {
            *error = lockError(statePath(bus.dir));
            return false;
        }
        if (!resetState(bus, error)) return false;
    }
    return clearTrace(bus, error);
}

bool flashSummary(Bus& bus, int slot, const Device& d, int* pages, uint32_t* crc,
                  std::string* error) {
    // Reads the slot's whole flash region starting at its first page.
    std::vector<uint8_t> flash(kFlashBytes);
    if (!readAll(bus.stateFd, flash.data(), flash.size(), pageOffset(slot, 0))) {
        *error = corruptError(bus, "flash unreadable");
        return false;
    }
    uLong sum = crc32(0L, Z_NULL, 0);
    *pages = 0;
    for (int p = 0; p < kPagesPerDevice; ++p) {
        // Bit p%8 of byte p/8 marks page p as written. Example: page 10 is bit 2 of byte 1. The
        // CRC-32 covers written pages only, in page order.
        if (!(d.written[p / 8] >> (p % 8) & 1)) continue;
        sum = crc32(sum, flash.data() + p * kPageBytes, kPageBytes);
        ++*pages;
    }
    *crc = static_cast<uint32_t>(sum);
    return true;
}

// Returns the lowest matching slot, which is the first device when two share an ID.
int findDevice(const BusImage& image, int kind, int id) {
    for (uint32_t i = 0; i < image.header.slotCount; ++i) {
        const Device& d = image.slots[i];
        if (d.used && d.kind == kind && d.id == id) return static_cast<int>(i);
    }
    return -1;
}

// The pointer is into bus.cache, so a later call on the same Bus that reloads the cache changes
// what it shows.
const BusImage* busView(Bus& bus, std::string* error) {
    if (!cacheCurrent(bus)) {
        FileLock lock(bus, bus.stateFd, LOCK_SH, kStateLock);
        if (!lockedAndLoaded(bus, lock, error)) return nullptr;
    }
    return &bus.cache;
}

void traceFrame(Bus& bus, const FrameRec& frame) {
    appendTraceLocked(bus, frame);
}

}  // namespace kelto::sim

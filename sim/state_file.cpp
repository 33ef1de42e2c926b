// The state file: validation, the cached copy, creation and stores.
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <vector>

#include "bus_files.h"

namespace kelto::sim {

std::string corruptError(const Bus& bus, const std::string& why) {
    return "simulated bus state " + statePath(bus.dir) + " is corrupt (" + why +
           "); run 'kelto_sim clear' to reset it";
}

namespace {

bool validTime(int64_t t) {
    return t >= 0 && t <= kMaxBusTimeUs;
}

bool validFrame(const FrameRec& f) {
    return validTime(f.timeUs) && f.id <= 0x1FFFFFFF && f.len <= 8;
}

bool validBusFaults(const BusFaults& faults) {
    if (faults.eventCount > kBusFaultEvents) return false;
    for (uint32_t i = 0; i < faults.eventCount; ++i)
        if (!validTime(faults.events[i].atUs)) return false;
    return true;
}

bool validDevice(const Device& d, std::string* why) {
    if (d.used > 1)
        *why = "slot flag";
    else if (!d.used)
        return true;
    else if (d.kind >= kKindCount)
        *why = "device kind";
    else if (d.id > 63)
        *why = "device ID";
    else if (d.mode > kModeBootloader)
        *why = "device mode";
    else if (d.periodMs < 1 || d.periodMs > 60000)
        *why = "period_ms";
    else if (d.latencyMs > 60000 || d.flashBusyMs > 60000)
        *why = "latency_ms or flash_busy_ms";
    else if (!validTime(d.addedUs) || !validTime(d.presenceFromUs) || !validTime(d.busyUntilUs) ||
             !validTime(d.silentFromUs) || !validTime(d.silentUntilUs) ||
             d.silentFromUs > d.silentUntilUs)
        *why = "device time";
    else if (d.losePresence > kLoseScale || d.sharedId > 1)
        *why = "device fault";
    else if (d.led.mode >= kLedModeCount || d.led.reg >= kLedRegisters)
        *why = "LED mode";
    else if (d.pageStep >= kStepCount || d.pageData > 8 || d.pageAddress > 0xFFC0 ||
             d.pageAddress % kPageBytes != 0)
        *why = "page sequence";
    else
        return true;
    return false;
}

}  // namespace

bool validHeader(const StateHeader& h, std::string* why) {
    if (std::memcmp(h.magic, kStateMagic, sizeof h.magic) != 0)
        *why = "bad magic";
    else if (h.version != kFormatVersion)
        *why = "unknown format version";
    else if (h.deviceBytes != sizeof(Device))
        *why = "device record size";
    else if (h.slotCount > kMaxDevices)
        *why = "slot count";
    else if (h.ringNext >= kRingSize)
        *why = "ring index";
    else
        return true;
    return false;
}

bool validImage(const BusImage& image, std::string* why) {
    for (int i = 0; i < kRingSize; ++i) {
        if (!validFrame(image.ring[i])) {
            *why = "frame " + std::to_string(i) + " of the frame store";
            return false;
        }
    }
    if (!validBusFaults(image.faults)) {
        *why = "bus faults";
        return false;
    }
    // One device per (kind, ID), and beside it at most one added as sharing it.
    bool seen[kKindCount][64] = {};
    bool seenShared[kKindCount][64] = {};
    for (uint32_t i = 0; i < image.header.slotCount; ++i) {
        const Device& d = image.slots[i];
        if (!validDevice(d, why)) {
            *why += " in slot " + std::to_string(i);
            return false;
        }
        if (!d.used) continue;
        bool& taken = d.sharedId ? seenShared[d.kind][d.id] : seen[d.kind][d.id];
        if (taken) {
            *why = "two devices with one ID";
            return false;
        }
        taken = true;
    }
    return true;
}

namespace {

// The headers are the same but for the frame log's counts, which sends move
// without a new generation.
bool sameButLog(StateHeader a, StateHeader b) {
    a.log = b.log = LogCounts{};
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The open state file is still the bus's and still whole: not replaced
// (renamed over, removed) and not cut short since it was opened. One look at
// the name: when it still names the open file, its size is that file's.
bool stillOurs(Bus& bus, std::string* error) {
    struct stat named {};
    if (fstatat(bus.dirFd, kStateName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_ino != bus.stateIno || named.st_dev != bus.stateDev) {
        *error = corruptError(bus, "replaced or removed while in use");
        return false;
    }
    if (named.st_size < kStateFileBytes) {
        *error = corruptError(bus, "truncated file");
        return false;
    }
    return true;
}

}  // namespace

// Lock-free check that the cached copy is still the current state: the
// header read again, and the file still the bus's and whole. Every change
// moves the header's generation, stored at the start of the change's one
// write (storeState), so a header with the cached generation means no
// change has reached the header, ring or slots since the copy was taken; a
// torn or moved header, a truncated or replaced file sends the caller to
// load() under the lock, which reports it.
bool cacheCurrent(Bus& bus) {
    if (!bus.cached) return false;
    StateHeader h;
    std::string ignored;
    return readAll(bus.stateFd, &h, sizeof h, 0) && sameButLog(h, bus.cache.header) &&
           stillOurs(bus, &ignored);
}

namespace {

// Brings bus.cache up to date; the caller holds a lock. Rereads the ring and
// the slots only when the header moved. Every change made through this file
// moves it; bytes scribbled over a slot by an outside hand are found by the
// next process that reads the state afresh, not by one with a cached copy.
bool load(Bus& bus, std::string* error) {
    StateHeader h{};
    std::string why;
    bool ok = false;
    if (!readAll(bus.stateFd, &h, sizeof h, 0))
        *error = corruptError(bus, "truncated header");
    else if (!validHeader(h, &why))
        *error = corruptError(bus, why);
    else
        ok = stillOurs(bus, error);
    if (!ok) {
        bus.cached = false;
        return false;
    }
    if (bus.cached && sameButLog(h, bus.cache.header)) {
        bus.cache.header.log = h.log;  // current under the lock held
        return true;
    }
    bus.cached = false;
    BusImage& c = bus.cache;
    c.header = h;
    c.slots.assign(kMaxDevices, Device{});
    if (!readAll(bus.stateFd, c.ring, sizeof c.ring, kRingOffset) ||
        !readAll(bus.stateFd, &c.faults, sizeof c.faults, kFaultsOffset) ||
        !readAll(bus.stateFd, c.slots.data(), h.slotCount * sizeof(Device), kSlotOffset)) {
        *error = corruptError(bus, "short read");
        return false;
    }
    if (!validImage(c, &why)) {
        *error = corruptError(bus, why);
        return false;
    }
    bus.cached = true;
    return true;
}

}  // namespace

bool lockedAndLoaded(Bus& bus, const FileLock& lock, std::string* error) {
    if (!lock.ok()) {
        *error = lockError(statePath(bus.dir));
        return false;
    }
    return load(bus, error);
}

namespace {

// Writes a fresh, empty state over the file `fd` of the bus: full size, the
// header (no slots, generation `generation`), then zeros over the frame
// store and the slots, which also reserves their blocks so that later stores
// there cannot run out of space. Stopped anywhere after the header, the
// file is a valid empty bus.
bool writeFresh(Bus& bus, int fd, uint64_t generation, std::string* error) {
    StateHeader h{};
    std::memcpy(h.magic, kStateMagic, sizeof kStateMagic);
    h.version = kFormatVersion;
    h.deviceBytes = sizeof(Device);
    h.generation = generation;
    std::vector<char> zeros(kFlashOffset - kRingOffset, 0);
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_size < kStateFileBytes) {
        killPoint();
        ok = ftruncate(fd, kStateFileBytes) == 0;
    }
    h.log.epoch = generation;
    ok = ok && writeAll(fd, &h, sizeof h, 0) &&
         writeAll(fd, zeros.data(), zeros.size(), kRingOffset);
    bus.cached = false;
    if (!ok) *error = errnoText("cannot write " + statePath(bus.dir));
    return ok;
}

}  // namespace

// Creates bus.state when there is none: built whole as bus.state.new, then
// renamed into place, under a lock on the directory so that two first uses
// do not build it at once. Whatever stops it leaves either no state file or
// a valid one (and at worst a bus.state.new that the next creation replaces).
bool createState(Bus& bus, std::string* error) {
    FileLock dirLock(bus, bus.dirFd, LOCK_EX, kDirectoryLock);
    if (!dirLock.ok()) {
        *error = lockError(bus.dir);
        return false;
    }
    struct stat st {};
    if (fstatat(bus.dirFd, kStateName, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    killPoint();
    int fd = openInDir(bus, kStateNewName, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) {
        *error = openError(bus.dir + "/" + kStateNewName);
        return false;
    }
    // A new bus's generation differs from any a process may have cached of
    // an earlier state file of the same path.
    uint64_t generation = static_cast<uint64_t>(std::time(nullptr)) << 32;
    bool ok = writeFresh(bus, fd, generation, error);
    close(fd);
    if (ok) {
        killPoint();
        ok = renameat(bus.dirFd, kStateNewName, bus.dirFd, kStateName) == 0;
        if (!ok) *error = errnoText("cannot create " + statePath(bus.dir));
    }
    if (!ok) unlinkat(bus.dirFd, kStateNewName, 0);
    return ok;
}

// A state file left all zeros (by a creation of an older build that was
// interrupted) holds nothing and is taken as a new bus.
bool initialiseIfBlank(Bus& bus, std::string* error) {
    StateHeader h{}, zero{};
    if (readAll(bus.stateFd, &h, sizeof h, 0) && std::memcmp(&h, &zero, sizeof h) != 0) return true;
    FileLock lock(bus, bus.stateFd, LOCK_EX, kStateLock);
    if (!lock.ok()) {
        *error = lockError(statePath(bus.dir));
        return false;
    }
    struct stat st {};
    bool blank = fstat(bus.stateFd, &st) == 0 &&
                 (st.st_size == 0 ||
                  (readAll(bus.stateFd, &h, sizeof h, 0) && std::memcmp(&h, &zero, sizeof h) == 0));
    return !blank || writeFresh(bus, bus.stateFd, uint64_t{1} << 32, error);
}

bool resetState(Bus& bus, std::string* error) {
    uint64_t oldGeneration = 0;
    readAll(bus.stateFd, &oldGeneration, sizeof oldGeneration, offsetof(StateHeader, generation));
    return writeFresh(bus, bus.stateFd, oldGeneration + (uint64_t{1} << 32) + 1, error);
}

// Stores the cached header (its generation moved on), the frame store and
// the slots [0, lastSlot] in one write from the start of the file: one
// system call per change whatever it touched. The header goes first; a
// reader that sees it change before the rest is written turns to load(),
// whose lock waits for this writer, so no one acts on half a change.
bool storeState(Bus& bus, int lastSlot, std::string* error) {
    static const char kGap[kSlotOffset - kFaultsOffset - sizeof(BusFaults)] = {};
    static_assert(kFaultsOffset == kRingOffset + sizeof(BusImage::ring), "faults follow the ring");
    BusImage& c = bus.cache;
    ++c.header.generation;
    iovec iov[] = {{&c.header, sizeof c.header},
                   {c.ring, sizeof c.ring},
                   {&c.faults, sizeof c.faults},
                   {const_cast<char*>(kGap), sizeof kGap},
                   {c.slots.data(), static_cast<size_t>(lastSlot + 1) * sizeof(Device)}};
    if (writevAll(bus.stateFd, iov, lastSlot >= 0 ? 5 : 3, 0)) return true;
    bus.cached = false;
    *error = errnoText("cannot write " + statePath(bus.dir));
    return false;
}

namespace {

// Stores written flash pages before the slots that mark them written: a page
// is never marked written without its data. A page whose data could not be
// stored is dropped, as by a device that lost power while writing it: its
// mark is cleared and the call fails with the reason.
bool storePages(Bus& bus, Effects& fx, std::string* error) {
    bool ok = true;
    for (const auto& [slot, page] : fx.pages) {
        Device& d = bus.cache.slots[slot];
        if (writeAll(bus.stateFd, d.pageBuffer, kPageBytes, pageOffset(slot, page))) continue;
        if (ok) *error = errnoText("cannot write flash in " + statePath(bus.dir));
        ok = false;
        d.written[page / 8] &= static_cast<uint8_t>(~(1u << (page % 8)));
    }
    return ok;
}

}  // namespace

bool storeEffects(Bus& bus, Effects& fx, std::string* error) {
    BusImage& c = bus.cache;
    std::string pageError;
    bool pagesOk = storePages(bus, fx, &pageError);
    int lastSlot = -1;
    for (int i = 0; i < static_cast<int>(c.header.slotCount); ++i)  // deliverFrame's range
        if (fx.dirty.test(i)) lastSlot = i;
    for (const FrameRec& r : fx.replies) {
        c.ring[c.header.ringNext] = r;
        c.header.ringNext = (c.header.ringNext + 1) % kRingSize;
    }
    if (!storeState(bus, lastSlot, error)) return false;
    if (!pagesOk) *error = pageError;
    return pagesOk;
}

}  // namespace kelto::sim

// Streams and the bus's load over the frame log and the devices' schedules
// (sim_stream.h), and the log's append (state_file.h, logFrames).
#include "sim_stream.h"

#include <algorithm>
#include <cstring>

#include "bus_files.h"
#include "bus_lock.h"
#include "device_model.h"
#include "frame_bits.h"
#include "state_file.h"

namespace kelto::sim {

namespace {

// Masked bits must agree. For example, id 0x08072405 under wantId 0x08072400 and mask 0xFFFFFFC0
// gives 0x08072400 on both sides, so it matches; the low six bits are ignored.
bool matches(uint32_t id, uint32_t wantId, uint32_t mask) {
    return (id & mask) == (wantId & mask);
}

// These are the same limits state_file.cpp applies to ring frames. A single failing record makes
// readLogRecords report the whole bus as corrupt.
bool validRec(const LogRec& r) {
    return r.timeUs >= 0 && r.timeUs <= kMaxBusTimeUs && r.id <= 0x1FFFFFFF && r.len <= 8;
}

// busSend's frame carries the caller's sender. Device replies are logged with sender 0 (see
// logFrames).
LogRec toRec(const FrameRec& f, uint64_t sender) {
    LogRec r{};
    r.timeUs = f.timeUs;
    r.sender = sender;
    r.id = f.id;
    r.len = f.len;
    std::memcpy(r.data, f.data, sizeof r.data);
    return r;
}

FrameRec toFrame(const LogRec& r) {
    FrameRec f{};
    f.timeUs = r.timeUs;
    f.id = r.id;
    f.len = r.len;
    std::memcpy(f.data, r.data, sizeof f.data);
    return f;
}

// The log's counts, read under a lock (the header the last writer stored).
bool readLogCounts(Bus& bus, LogCounts* h, std::string* error) {
    // The whole header is read without validating magic or version; only its log counts are used.
    StateHeader state{};
    if (!readAll(bus.stateFd, &state, sizeof state, 0)) {
        *error = corruptError(bus, "truncated header");
        return false;
    }
    *h = state.log;
    return true;
}

// Records [from, to) of the log (to - from <= kLogSize), checked.
bool readLogRecords(Bus& bus, uint64_t from, uint64_t to, std::vector<LogRec>* out,
                    std::string* error) {
    // The caller keeps to - from at most kLogSize (readNewRecords clamps from), so the vector
    // never exceeds the ring.
    out->resize(static_cast<size_t>(to - from));
    size_t done = 0;
    while (done < out->size()) {
        const uint64_t n = from + done;
        // The log is a ring of kLogSize records. Each read stops at the ring's end, and the next
        // piece continues from the ring's start.
        const size_t piece = std::min<size_t>(out->size() - done, kLogSize - n % kLogSize);
        if (!readAll(bus.stateFd, out->data() + done, piece * sizeof(LogRec), logRecOffset(n))) {
            *error = corruptError(bus, "frame log unreadable");
            return false;
        }
        done += piece;
    }
    // Records are checked only after every piece has been read, so a bad record anywhere fails the
    // whole batch.
    for (const LogRec& r : *out) {
        if (!validRec(r)) {
            *error = corruptError(bus, "a frame of the frame log");
            return false;
        }
    }
    return true;
}

// The log's header and its records not yet looked at by a reader that has
// looked at those below *next (of log `*epoch`); a cleared bus starts the
// reader over, and a `fresh` reader starts at the oldest record the log
// holds. *skipped: records overwritten before the reader came.
bool readNewRecords(Bus& bus, bool fresh, uint64_t* next, uint64_t* epoch, LogCounts* h,
                    std::vector<LogRec>* out, uint64_t* skipped, std::string* error) {
    // The shared lock keeps the counts and the records from one writer's completed append, because
    // logFrames writes under the exclusive lock.
    FileLock lock(bus, bus.stateFd, LOCK_SH, kStateLock);
    if (!lock.ok()) {
        *error = lockError(statePath(bus.dir));
        return false;
    }
    if (!readLogCounts(bus, h, error)) return false;
    // The reader starts over when it is fresh, when the epoch moved (a cleared or rebuilt state),
    // or when the count fell below its place.
    if (fresh || h->epoch != *epoch || h->count < *next) {
        *epoch = h->epoch;
        *next = fresh && h->count > kLogSize ? h->count - kLogSize : 0;
    }
    // Records below count - kLogSize have been overwritten. For example, with count = kLogSize +
    // 10 and *next = 3, reading starts at 10 and *skipped is 7.
    const uint64_t from = std::max(*next, h->count > kLogSize ? h->count - kLogSize : 0);
    *skipped = from - *next;
    *next = h->count;
    return readLogRecords(bus, from, h->count, out, error);
}

// Frames the stream's own process sent are left out, whatever their identifier.
bool wanted(const StreamCursor& c, const LogRec& r) {
    return r.sender != c.sender && matches(r.id, c.id, c.mask);
}

struct Timed {
    FrameRec frame;
    // Used as the tie-breaker in streamFrames' stable_sort.
    int order;  // 0: logged, 1: presence; within a bus time logged frames come first
};

}  // namespace

bool logFrames(Bus& bus, const FrameRec& sent, uint64_t sender,
               const std::vector<FrameRec>& replies, std::string* error) {
    // The caller holds the exclusive state lock. Counts are changed only in the cache;
    // storeLogCounts must follow to publish them, and readers see the new records only after that.
    LogCounts& h = bus.cache.header.log;  // current: the caller loaded it under the lock
    LogRec recs[1 + kRingSize];
    size_t n = 0;
    recs[n++] = toRec(sent, sender);
    for (const FrameRec& r : replies)
        if (n < std::size(recs)) recs[n++] = toRec(r, 0);
    for (size_t done = 0; done < n;) {
        const uint64_t at = h.count + done;
        const size_t piece = std::min<size_t>(n - done, kLogSize - at % kLogSize);
        if (!writeAll(bus.stateFd, recs + done, piece * sizeof(LogRec), logRecOffset(at))) {
            *error = errnoText("cannot write " + statePath(bus.dir));
            return false;
        }
        done += piece;
    }
    // The running bit total is what busLoad subtracts between calls.
    for (size_t i = 0; i < n; ++i) h.bits += static_cast<uint64_t>(canFrameBits(recs[i].len));
    h.count += n;
    return true;
}

bool storeLogCounts(Bus& bus, std::string* error) {
    const LogCounts& h = bus.cache.header.log;
    // Only the LogCounts fields before epoch are rewritten, in place at the header's log offset.
    // The epoch stays as writeFresh set it.
    if (writeAll(bus.stateFd, &h, offsetof(LogCounts, epoch), offsetof(StateHeader, log)))
        return true;
    // The cache no longer matches the file, so the next access reloads under the lock.
    bus.cached = false;
    *error = errnoText("cannot write " + statePath(bus.dir));
    return false;
}

bool openStreamCursor(Bus& bus, uint32_t id, uint32_t mask, uint64_t sender, int64_t nowUs,
                      StreamCursor* cursor, std::string* error) {
    StreamCursor c;
    c.id = id;
    c.mask = mask;
    c.sender = sender;
    c.upToUs = nowUs;
    LogCounts h{};
    std::vector<LogRec> recent;
    uint64_t skipped = 0;
    // The replies already logged whose bus time is still to come.
    if (!readNewRecords(bus, true, &c.logNext, &c.epoch, &h, &recent, &skipped, error))
        return false;
    // Records at or before nowUs lie before the stream's start and are dropped. Later ones wait in
    // future until due.
    for (const LogRec& r : recent)
        if (r.timeUs > nowUs && wanted(c, r)) c.future.push_back(r);
    *cursor = std::move(c);
    return true;
}

bool streamFrames(Bus& bus, StreamCursor& c, int64_t nowUs, size_t keep, std::vector<FrameRec>* out,
                  uint64_t* lost, std::string* error) {
    // A time that has not advanced returns nothing and leaves the cursor, including its log place,
    // untouched.
    if (nowUs <= c.upToUs) return true;
    LogCounts h{};
    std::vector<LogRec> recs;
    uint64_t skipped = 0;
    const uint64_t epoch = c.epoch;
    if (!readNewRecords(bus, false, &c.logNext, &c.epoch, &h, &recs, &skipped, error)) return false;
    // Pending records of the previous log belong to a cleared bus and are discarded.
    if (c.epoch != epoch) c.future.clear();
    *lost += skipped;
    std::vector<Timed> due;
    std::vector<LogRec> later;
    for (const LogRec& r : c.future) {
        if (r.timeUs <= nowUs)
            due.push_back({toFrame(r), 0});
        else
            later.push_back(r);
    }
    for (const LogRec& r : recs) {
        if (!wanted(c, r)) continue;
        if (r.timeUs <= nowUs)
            due.push_back({toFrame(r), 0});
        else
            later.push_back(r);
    }
    if (later.size() > static_cast<size_t>(kLogSize)) {  // only a hostile log gets here
        *lost += later.size() - kLogSize;
        later.erase(later.begin(), later.end() - kLogSize);
    }
    c.future = std::move(later);
    // total counts every due frame before trimming to keep. The difference is added to *lost at
    // the end.
    uint64_t total = due.size();
    const BusImage* image = busView(bus, error);
    if (image == nullptr) return false;
    std::vector<int64_t> times;
    for (uint32_t i = 0; i < image->header.slotCount; ++i) {
        const Device& d = image->slots[i];
        if (!d.used || !matches(presenceIdOf(d), c.id, c.mask)) continue;
        // total adds the count returned, not times.size(), so frames counted but not listed still
        // reach *lost.
        total += presenceFramesIn(d, c.upToUs, nowUs, keep, &times);
        for (int64_t t : times) due.push_back({presenceFrame(d, t), 1});
    }
    // Ties keep insertion order: earlier-pending records, then new log records in log order, then
    // presence frames.
    std::stable_sort(due.begin(), due.end(), [](const Timed& a, const Timed& b) {
        return a.frame.timeUs != b.frame.timeUs ? a.frame.timeUs < b.frame.timeUs
                                                : a.order < b.order;
    });
    // Only the newest keep frames are kept. For example, with 10 due and keep 4, due[6..9] are
    // appended and *lost grows by 6.
    const size_t from = due.size() > keep ? due.size() - keep : 0;
    for (size_t i = from; i < due.size(); ++i) out->push_back(due[i].frame);
    *lost += total - (due.size() - from);
    c.upToUs = nowUs;
    return true;
}

bool busLoad(Bus& bus, LoadCursor& c, int64_t nowUs, int64_t* bits, int64_t* spanUs,
             std::string* error) {
    // The first call looks back kFirstLoadSpanUs. Later calls start where the previous one
    // stopped.
    const int64_t since = c.started ? c.upToUs : nowUs - kFirstLoadSpanUs;
    LogCounts h{};
    std::vector<LogRec> recs;
    if (!c.started) {
        // The second before: the records the log still holds with bus times in it.
        uint64_t next = 0, epoch = 0, skipped = 0;
        if (!readNewRecords(bus, true, &next, &epoch, &h, &recs, &skipped, error)) return false;
        *bits = 0;
        for (const LogRec& r : recs)
            if (r.timeUs > since && r.timeUs <= nowUs) *bits += canFrameBits(r.len);
    } else {
        {
            FileLock lock(bus, bus.stateFd, LOCK_SH, kStateLock);
            if (!lock.ok()) {
                *error = lockError(statePath(bus.dir));
                return false;
            }
            if (!readLogCounts(bus, &h, error)) return false;
        }
        // If the epoch changed or the counts went backwards, the log was reset, and all its bits
        // count as new. Otherwise only the growth counts; for example, logBits 1000 rising to 1300
        // gives 300.
        const bool sameLog = h.epoch == c.epoch && h.count >= c.logCount && h.bits >= c.logBits;
        *bits = static_cast<int64_t>(sameLog ? h.bits - c.logBits : h.bits);
    }
    const BusImage* image = busView(bus, error);
    if (image == nullptr) return false;
    std::vector<int64_t> none;
    for (uint32_t i = 0; i < image->header.slotCount; ++i) {
        const Device& d = image->slots[i];
        if (d.used)
            *bits +=
                static_cast<int64_t>(presenceFramesIn(d, since, nowUs, 0, &none)) * canFrameBits(8);
    }
    *spanUs = nowUs - since;
    c.started = true;
    c.upToUs = nowUs;
    c.logCount = h.count;
    c.logBits = h.bits;
    c.epoch = h.epoch;
    return true;
}

void busCounters(const BusFaults& faults, int64_t nowUs, uint32_t out[kBusCounterCount]) {
    uint64_t sum[kBusCounterCount] = {};
    // Events beyond kBusFaultEvents are ignored even if eventCount is larger. Events timed after
    // nowUs do not count yet.
    for (uint32_t i = 0; i < faults.eventCount && i < kBusFaultEvents; ++i) {
        if (faults.events[i].atUs > nowUs) continue;
        for (int k = 0; k < kBusCounterCount; ++k) sum[k] += faults.events[i].add[k];
    }
    for (int k = 0; k < kBusCounterCount; ++k)
        out[k] = static_cast<uint32_t>(std::min<uint64_t>(sum[k], UINT32_MAX));
}

}  // namespace kelto::sim

// What every backend keeps per stream (can_backend.h): the frames waiting
// to be read, at most maxMessages, the oldest pushed out and counted; and
// the table of a backend's streams by handle.
//
//   StreamQueue q(3);  q.push(a); q.push(b); q.push(c); q.push(d);
//   -> q.dropped == 1; q.take(out, 8) == 3 (b, c, d)
//   StreamTable<Stream> t;  uint32_t h;  t.add(Stream{...}, &h) -> h == 1
#ifndef KELTO_PLATFORM_STREAM_QUEUE_H
#define KELTO_PLATFORM_STREAM_QUEUE_H

#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "can_backend.h"

namespace kelto::bus {

// Streams a backend keeps open at once.
constexpr uint32_t MAX_STREAMS = 64;

struct StreamQueue {
    explicit StreamQueue(uint32_t maxMessages) : max(maxMessages) {}

    void push(const BusFrame& f) {
        waiting.push_back(f);
        while (waiting.size() > max) {
            waiting.pop_front();
            addDropped(1);
        }
    }

    void addDropped(uint64_t n) {
        dropped = n > UINT32_MAX - dropped ? UINT32_MAX : dropped + static_cast<uint32_t>(n);
    }

    // Moves up to n frames, oldest first, to out; returns how many.
    uint32_t take(BusFrame* out, uint32_t n) {
        uint32_t got = 0;
        for (; got < n && !waiting.empty(); ++got) {
            out[got] = waiting.front();
            waiting.pop_front();
        }
        return got;
    }

    uint32_t max;
    std::deque<BusFrame> waiting;
    uint32_t dropped = 0;  // stops at 2^32 - 1
};

// A backend's streams by handle: handles from 1 up, never given twice.
template <class Stream>
class StreamTable {
  public:
    // False (nothing added) when MAX_STREAMS are open.
    bool add(Stream stream, uint32_t* handle) {
        if (streams_.size() >= MAX_STREAMS || next_ == 0) return false;
        *handle = next_++;
        streams_.emplace(*handle, std::move(stream));
        return true;
    }
    Stream* find(uint32_t handle) {
        auto it = streams_.find(handle);
        return it == streams_.end() ? nullptr : &it->second;
    }
    bool remove(uint32_t handle) { return streams_.erase(handle) == 1; }
    // The frames the stream `handle` dropped so far; false for no such stream.
    bool dropped(uint32_t handle, uint32_t* count) {
        const Stream* s = find(handle);
        if (s != nullptr) *count = s->queue.dropped;
        return s != nullptr;
    }
    std::map<uint32_t, Stream>& all() { return streams_; }

  private:
    std::map<uint32_t, Stream> streams_;
    uint32_t next_ = 1;
};

}  // namespace kelto::bus

#endif

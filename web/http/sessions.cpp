/*
 * Keeps the open sessions in a vector, oldest first, each an ID from randomHex with the time
 * kelto::nowUs gave at its opening. Every public call first runs dropEnded with the current time.
 * Sessions that have expired, or whose opening lies in the future, are therefore gone before open,
 * valid, close or count look at the table. open also ends the oldest sessions until there is room
 * for one more.
 */
#include "http/sessions.h"

#include <algorithm>

#include "base/system.h"
#include "clock.h"
#include "http/token.h"

namespace kelto::web {

namespace {

constexpr size_t SESSION_ID_BYTES = 16;  // 128 bits

}  // namespace

Sessions::Sessions(int64_t lifetimeUs, size_t most) : lifetimeUs_(lifetimeUs), most_(most) {}

std::string Sessions::open(std::string* error) {
    std::string id = randomHex(SESSION_ID_BYTES, *error);
    // An empty ID means randomHex failed; the table is not touched and no session is added.
    if (id.empty()) return "";
    const int64_t now = kelto::nowUs();
    dropEnded(now);
    while (open_.size() >= most_) open_.erase(open_.begin());
    open_.push_back({id, now});
    return id;
}

bool Sessions::valid(const std::string& id) {
    dropEnded(kelto::nowUs());
    bool found = false;
    // The result is ORed in rather than breaking on a match, so every session is compared
    // whichever one matches.
    for (const Session& s : open_) found |= compareTokens(s.id, id).equal;
    // An empty id never counts as valid.
    return found && !id.empty();
}

bool Sessions::close(const std::string& id) {
    dropEnded(kelto::nowUs());
    auto it = std::find_if(open_.begin(), open_.end(),
                           [&](const Session& s) { return compareTokens(s.id, id).equal; });
    if (it == open_.end() || id.empty()) return false;
    open_.erase(it);
    return true;
}

size_t Sessions::count() {
    dropEnded(kelto::nowUs());
    return open_.size();
}

void Sessions::dropEnded(int64_t now) {
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [&](const Session& s) {
                                   // With a lifetime of 3 s, a session opened at 10 s has ended at
                                   // 13 s exactly (13 - 10 >= 3).
                                   return now < s.openedUs || now - s.openedUs >= lifetimeUs_;
                               }),
                open_.end());
}

}  // namespace kelto::web

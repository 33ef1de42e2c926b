#include "listing.h"

#include <cstring>
#include <map>
#include <vector>

#include "can.h"
#include "can_port.h"
#include "clock.h"
#include "identity.h"
#include "report.h"
#include "tool.h"

namespace kelto {

namespace {

// A byte field's value 255 doubles as the no-answer marker, as in `get`.
constexpr uint8_t NO_VALUE = 255;
constexpr int POLLS_PER_TIMEOUT = RECEIVE_TIMEOUT_MS / RECEIVE_PERIOD_MS;

// What the window heard of one device.
struct Heard {
    int frames = 0;
    uint8_t status = 0;    // byte 0 of the newest presence frame
    uint32_t firstMs = 0;  // time stamps of the first and the newest frame
    uint32_t newestMs = 0;
};

enum class Answer { Text, Versions, Byte };

// One question put to every device: the JSON key, the message ID (device
// 0), how to read the answer, and whether it goes under "settings".
struct Question {
    std::string key;
    uint32_t entry;
    Answer answer;
    bool setting;
};

// One question to one device, waiting for its answer until `lastPoll`.
struct Asked {
    size_t device;
    size_t question;
    uint32_t messageID;
    int lastPoll;
};

// One receive call on the presence frame of `deviceId`.
int32_t hearPresence(uint32_t deviceId, uint8_t* data, uint32_t* stampMs) {
    uint32_t messageID = messageIdOf(tool().presenceKey) | deviceId;
    return canReceive(&messageID, data, nullptr, stampMs);
}

// Counts one presence frame heard.
void count(Heard& h, const uint8_t* data, uint32_t stampMs) {
    if (h.frames++ == 0) h.firstMs = stampMs;
    h.newestMs = stampMs;
    h.status = data[0];
}

// Presence frames per second: over the time between the first and the
// newest frame heard, so that where the window's edges fall does not
// matter; a device heard once gets its one frame per window.
int perSecond(const Heard& h) {
    const uint32_t spanMs = h.newestMs - h.firstMs;
    const int window = tool().presenceWindowMs;
    if (h.frames < 2 || spanMs == 0) return (h.frames * 1000 + window / 2) / window;
    return static_cast<int>((static_cast<uint64_t>(h.frames - 1) * 1000 + spanMs / 2) / spanMs);
}

// Presence frames of the IDs first..last heard during one window: a frame
// waiting from before is taken away first, then the IDs are polled every
// RECEIVE_PERIOD_MS until the window has passed on the clock (so that the
// time the polls take does not stretch it), and never more often than the
// window holds periods (so that a step of the clock cannot either).
std::map<int, Heard> listen(int first, int last) {
    uint8_t data[8];
    uint32_t stampMs = 0;
    for (int i = first; i <= last; ++i) hearPresence(i, data, &stampMs);
    std::map<int, Heard> heard;
    const int64_t end = nowUs() + static_cast<int64_t>(tool().presenceWindowMs) * 1000;
    const int polls = std::max(1, tool().presenceWindowMs / RECEIVE_PERIOD_MS);
    for (int p = 0; p < polls && (p == 0 || nowUs() < end); ++p) {
        sleepMs(RECEIVE_PERIOD_MS);
        for (int i = first; i <= last; ++i) {
            if (hearPresence(i, data, &stampMs) == 0) count(heard[i], data, stampMs);
        }
    }
    return heard;
}

std::vector<Question> questions() {
    std::vector<Question> qs = {{"name", messageIdOf("name"), Answer::Text, false},
                                {"serial", messageIdOf("serial"), Answer::Text, false},
                                {"versions", messageIdOf("versions"), Answer::Versions, false}};
    const WordRows& settings = tool().settings;
    for (size_t i = 0; i < settings.count; ++i)
        qs.push_back({settings.rows[i].word, settings.rows[i].messageId, Answer::Byte, true});
    return qs;
}

// A device's entry before any answer: every answer null.
jsonLib blankEntry(int id, const Heard& h, const std::vector<Question>& qs) {
    jsonLib entry = {{"id", id},
                     {"name", nullptr},
                     {"serial", nullptr},
                     {"firmware", nullptr},
                     {"hardware", nullptr},
                     {"bootloader", nullptr}};
    entry["health"] = {{"frames", h.frames}, {"per_second", perSecond(h)}, {"status", h.status}};
    for (const Question& q : qs)
        if (q.setting) entry["settings"][q.key] = nullptr;
    return entry;
}

// Puts one answer into its device's entry.
void record(jsonLib& entry, const Question& q, const uint8_t* data) {
    if (q.answer == Answer::Text) entry[q.key] = payloadText(data);
    if (q.answer == Answer::Versions) putVersions(entry, data);
    if (q.answer == Answer::Byte && data[0] != NO_VALUE) entry["settings"][q.key] = data[0];
}

// True when the answer to `a` has come and is recorded.
bool collect(const Asked& a, const std::vector<Question>& qs, std::vector<jsonLib>& entries) {
    uint8_t data[8] = {0};
    uint32_t messageID = a.messageID;
    if (canReceive(&messageID, data, nullptr) != 0) return false;
    record(entries[a.device], qs[a.question], data);
    return true;
}

// Asks every device every question, question by question across the
// devices, with at most LIST_IN_FLIGHT waiting at once, and records the
// answers that come within RECEIVE_TIMEOUT_MS of each question.
void ask(const std::vector<int>& ids, const std::vector<Question>& qs,
         std::vector<jsonLib>& entries) {
    const size_t total = ids.size() * qs.size();
    size_t next = 0;
    std::vector<Asked> waiting;
    for (int poll = 0;; ++poll) {
        for (; waiting.size() < LIST_IN_FLIGHT && next < total; ++next) {
            const size_t d = next % ids.size(), q = next / ids.size();
            const uint32_t messageID = qs[q].entry | static_cast<uint32_t>(ids[d]);
            send(messageID, nullptr, 0);
            waiting.push_back({d, q, messageID, poll + POLLS_PER_TIMEOUT});
        }
        if (waiting.empty()) return;
        sleepMs(RECEIVE_PERIOD_MS);
        std::vector<Asked> still;
        for (const Asked& a : waiting)
            if (!collect(a, qs, entries) && poll + 1 < a.lastPoll) still.push_back(a);
        waiting.swap(still);
    }
}

}  // namespace

int listDevices(int onlyId) {
    const std::map<int, Heard> heard = onlyId ? listen(onlyId, onlyId) : listen(0, BUS_IDS - 1);
    if (heard.empty()) return reportError(onlyId ? ID_NOT_FOUND : NO_DEVICES);
    const std::vector<Question> qs = questions();
    std::vector<int> ids;
    std::vector<jsonLib> entries;
    for (const auto& [id, h] : heard) {
        ids.push_back(id);
        entries.push_back(blankEntry(id, h, qs));
    }
    // The pause that lets a read follow a write, once for the whole listing.
    sleepMs(NAME_READ_PAUSE_MS);
    ask(ids, qs, entries);
    jsonLib json = jsonLib::object();
    json["list"] = entries;
    printDocument(json);
    return 0;
}

}  // namespace kelto

/*
 * Keeps a bounded, numbered window of a watch's lines for viewers. It also remembers, per kind and
 * ID, each device's first "seen", latest "status" and latest "lost" or "back" line. A viewer who
 * joins after those lines were trimmed still gets them. append numbers lines from 1, remembers
 * device lines, then trims the oldest. after serves the trimmed remembered lines first, then kept
 * lines past an index.
 */
#include "watch/watch_log.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kelto::web {

namespace {

// "lumabar:5" for a line about a device, else "".
std::string deviceKey(const nlohmann::json& doc) {
    const auto kind = doc.find("kind");
    const auto id = doc.find("id");
    // Only a string kind and an integer id make a key; other lines are not tracked per device.
    if (kind == doc.end() || id == doc.end() || !kind->is_string() || !id->is_number_integer())
        return "";
    return kind->get<std::string>() + ":" + std::to_string(id->get<long long>());
}

}  // namespace

WatchLog::WatchLog(size_t maxLines, size_t maxBytes) : maxLines_(maxLines), maxBytes_(maxBytes) {}

void WatchLog::clear() {
    lines_.clear();
    devices_.clear();
    bytes_ = 0;
    // Indexes start at 1, so index 0 in a remembered line means none yet.
    next_ = 1;
}

uint64_t WatchLog::append(const std::string& line) {
    WatchLine kept{next_++, line};
    remember(kept);
    bytes_ += kept.text.size();
    lines_.push_back(std::move(kept));
    trim();
    return last();
}

// The device lines of `line`, when it is one.
void WatchLog::remember(const WatchLine& line) {
    const nlohmann::json doc = nlohmann::json::parse(line.text, nullptr, false);
    if (!doc.is_object()) return;
    const std::string key = deviceKey(doc);
    const auto event = doc.find("event");
    if (key.empty() || event == doc.end() || !event->is_string()) return;
    DeviceLines& device = devices_[key];
    if (*event == "seen" && device.seen.index == 0) device.seen = line;
    if (*event == "status") device.status = line;
    if (*event == "lost" || *event == "back") device.presence = line;
}

void WatchLog::trim() {
    // The size check keeps the newest line even when it alone exceeds maxBytes_.
    while (lines_.size() > 1 && (lines_.size() > maxLines_ || bytes_ > maxBytes_)) {
        bytes_ -= lines_.front().text.size();
        lines_.pop_front();
    }
}

std::vector<WatchLine> WatchLog::olderDeviceLines(uint64_t after) const {
    std::vector<WatchLine> older;
    // With no lines kept, every remembered line counts as older.
    const uint64_t oldest = lines_.empty() ? next_ : lines_.front().index;
    for (const auto& [key, device] : devices_)
        for (const WatchLine* line : {&device.seen, &device.status, &device.presence})
            if (line->index > after && line->index < oldest) older.push_back(*line);
    std::sort(older.begin(), older.end(),
              [](const WatchLine& a, const WatchLine& b) { return a.index < b.index; });
    return older;
}

std::vector<WatchLine> WatchLog::after(uint64_t after, size_t mostBytes) const {
    std::vector<WatchLine> out = olderDeviceLines(after);
    size_t bytes = 0;
    for (const WatchLine& line : out) bytes += line.text.size();
    auto from = std::upper_bound(lines_.begin(), lines_.end(), after,
                                 [](uint64_t i, const WatchLine& line) { return i < line.index; });
    // The first line always passes and the budget is checked before adding. For example, with
    // mostBytes 100 and 60-byte lines, two lines (120 bytes) are returned.
    for (; from != lines_.end() && (out.empty() || bytes < mostBytes); ++from) {
        bytes += from->text.size();
        out.push_back(*from);
    }
    return out;
}

}  // namespace kelto::web

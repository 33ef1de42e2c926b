/*
 * Exposes the bus watch over HTTP: its status, start and stop, a server-sent-events stream of its
 * lines, and downloads of its log and summary files. watchEvents joins a viewer through an
 * EventStream, and the HTTP server pulls bytes from it with next(). Each refill blocks in
 * Watch::wait for up to the heartbeat and formats the lines as events with the id "WATCH:LINE". A
 * reconnecting browser sends that id back in Last-Event-ID, and resumeAfter uses it to continue
 * after the last line that browser received.
 */
#include "api/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/json_values.h"
#include "http/json_body.h"
#include "watch/watch.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// Caps the bytes of lines one wait hands over, so a long backlog arrives in several batches.
constexpr size_t BATCH_BYTES = 256 * 1024;  // lines a viewer gets from the log at once

// One viewer's server-sent events: the watch's lines after `after`.
class EventStream : public BodyStream {
  public:
    // Building the Viewer joins the watch; joined() is false when the watch already has its
    // maximum viewers.
    EventStream(Watch& watch, uint64_t after) : watch_(watch), viewer_(watch), after_(after) {}
    bool joined() const { return viewer_.joined(); }
    uint64_t number() const { return viewer_.number(); }
    void resume(uint64_t after) { after_ = after; }

    size_t next(char* buf, size_t room) override {
        // Refills until there are bytes to send; once a fill reports the end and brings no lines,
        // next returns 0, which ends the stream.
        while (sent_ == pending_.size()) {
            if (ended_) return 0;
            fill();
        }
        // At most `room` bytes are copied, and the rest stays in pending_ for the next call, so
        // one event can span several calls.
        const size_t n = std::min(room, pending_.size() - sent_);
        std::memcpy(buf, pending_.data() + sent_, n);
        sent_ += n;
        return n;
    }

  private:
    // The next lines as events, or a comment when none came meanwhile.
    void fill() {
        WatchBatch batch = watch_.wait(viewer_.number(), after_, WATCH_HEARTBEAT, BATCH_BYTES);
        pending_.clear();
        sent_ = 0;
        for (const WatchLine& line : batch.lines) {
            pending_ += "id: " + std::to_string(viewer_.number()) + ":" +
                        std::to_string(line.index) + "\ndata: " + line.text + "\n\n";
            // after_ advances with each line, so the next wait starts after the last line queued.
            after_ = line.index;
        }
        // A line starting with ':' is an SSE comment that EventSource ignores; it keeps bytes
        // flowing while the watch is quiet.
        if (batch.lines.empty() && !batch.ended) pending_ = ": alive\n\n";
        // ended_ is set after the lines are queued, so a final batch's lines are still sent before
        // next returns 0.
        ended_ = batch.ended;
    }

    Watch& watch_;
    Viewer viewer_;
    uint64_t after_;
    std::string pending_;
    size_t sent_ = 0;
    bool ended_ = false;
};

// The line after which Last-Event-ID "WATCH:LINE" resumes watch `number`; 0 otherwise.
uint64_t resumeAfter(const std::string& lastId, uint64_t number) {
    // An ID from another watch number does not match the prefix and resumes from 0.
    const std::string prefix = std::to_string(number) + ":";
    if (lastId.rfind(prefix, 0) != 0) return 0;
    const std::string line = lastId.substr(prefix.size());
    // The limit of 18 digits keeps stoull within uint64_t so it cannot throw; with number 3,
    // "3:42" gives 42, while "3:" and "3:4x" give 0.
    if (line.empty() || line.size() > 18 ||
        line.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(line);
}

HttpResponse attachment(HttpResponse res, const char* fileName) {
    res.headers.emplace_back("Content-Disposition",
                             std::string("attachment; filename=\"") + fileName + "\"");
    return res;
}

}  // namespace

HttpResponse watchState(ApiContext& api, const HttpRequest&, const PathMatch&) {
    return jsonResponse(200, api.watch.status());
}

HttpResponse watchStart(ApiContext& api, const HttpRequest& rq, const PathMatch&) {
    std::string error;
    // An empty body counts as {}, so a start without a body leaves seconds at 0.
    std::optional<json> body = parseJsonBody(rq.body.empty() ? "{}" : rq.body, error);
    if (!body) return errorResponse(400, error);
    if (!body->is_object()) return errorResponse(400, "the request body must be a JSON object");
    // "seconds", when given, must be an integer from 1 to MAX_WATCH_SECONDS; when absent, 0 is
    // passed and Watch::start decides what it means.
    int seconds = 0;
    if (body->contains("seconds") &&
        !integerIn((*body)["seconds"], "seconds", 1, MAX_WATCH_SECONDS, seconds, error))
        return errorResponse(400, error);
    const WatchStart started = api.watch.start(seconds, error);
    // TooLong is the caller's error and answered 400; Failed is the server's and answered 500.
    if (started == WatchStart::TooLong) return errorResponse(400, error);
    if (started == WatchStart::Failed) return errorResponse(500, error);
    json doc = api.watch.status();
    // started_now is false for any result other than Started that reaches this point.
    doc["started_now"] = started == WatchStart::Started;
    return jsonResponse(200, doc);
}

HttpResponse watchStop(ApiContext& api, const HttpRequest&, const PathMatch&) {
    // The result of stop() is returned to the client as "stopping".
    const bool stopping = api.watch.stop();
    json doc = api.watch.status();
    doc["stopping"] = stopping;
    return jsonResponse(200, doc);
}

HttpResponse watchEvents(ApiContext& api, const HttpRequest& rq, const PathMatch&) {
    auto stream = std::make_shared<EventStream>(api.watch, 0);
    if (!stream->joined()) {
        HttpResponse res = errorResponse(
            503, "the watch has " +
                     std::to_string(api.watch.status()["max_viewers"].get<unsigned>()) +
                     " viewers already; try again when one has left");
        res.headers.emplace_back("Retry-After", "5");
        return res;
    }
    // The resume point is set before the stream is returned, so the first fill already starts
    // after it.
    stream->resume(resumeAfter(rq.header("Last-Event-ID"), stream->number()));
    HttpResponse res;
    res.contentType = "text/event-stream; charset=utf-8";
    res.stream = stream;
    res.streamIdleSeconds = WATCH_STREAM_IDLE_SECONDS;
    return res;
}

HttpResponse watchLog(ApiContext& api, const HttpRequest&, const PathMatch&) {
    // O_CLOEXEC closes the descriptor across exec, so processes started later do not inherit it.
    const int fd = open(api.watch.logPath().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A log that cannot be opened or stat'ed is a 404, and a descriptor that did open is closed
    // first.
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return errorResponse(404, "no watch has recorded a log yet");
    }
    HttpResponse res;
    res.contentType = "text/plain; charset=utf-8";
    res.file = ownedFd(fd);
    // The length sent is the file's size when it was stat'ed.
    res.fileBytes = static_cast<uint64_t>(st.st_size);
    return attachment(res, "kelto-watch.log");
}

HttpResponse watchSummary(ApiContext& api, const HttpRequest&, const PathMatch&) {
    std::ifstream in(api.watch.summaryPath());
    std::ostringstream text;
    // The summary is read whole into memory; a file that is missing or unreadable gets 404.
    if (!(in && text << in.rdbuf()))
        return errorResponse(404, "no watch has ended with a summary yet");
    HttpResponse res;
    res.body = text.str();
    return attachment(res, "kelto-watch-summary.json");
}

}  // namespace kelto::web

#include "tools/image_check.h"

#include "tools/tool_facts.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr int LOADER_REFUSED = 1;  // kelto_hexcheck's status for an image it refuses

// `text` without its trailing line ends.
std::string withoutLineEnds(const std::string& text) {
    const size_t end = text.find_last_not_of("\r\n");
    return text.substr(0, end == std::string::npos ? 0 : end + 1);
}

}  // namespace

ImageCheck imageCheckOf(const RunResult& r) {
    json doc = {{"stdout", r.out}, {"stderr", r.err}};
    const json summary = json::parse(r.out, nullptr, false);
    if (r.exited && r.exitStatus == 0 && summary.is_object() && summary.contains("pages")) {
        doc["result"] = summary;
        return {ImageVerdict::Accepted, doc};
    }
    const bool rejected = r.exited && r.exitStatus == LOADER_REFUSED;
    const bool notStarted = r.exited && r.exitStatus == NOT_STARTED_STATUS;
    doc["error"] = rejected     ? withoutLineEnds(r.err)
                   : notStarted ? runStatusWords(r)
                   : r.started  ? "kelto_hexcheck failed on the image"
                                : r.startError;
    return {rejected ? ImageVerdict::Rejected : ImageVerdict::Failed, doc};
}

}  // namespace kelto::web

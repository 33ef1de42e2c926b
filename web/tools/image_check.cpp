#include "tools/image_check.h"

#include <climits>

#include "base/json_values.h"
#include "contract.h"
#include "tools/tool_facts.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// The words for a summary of 0 pages that kelto_hexcheck did not refuse
// itself (one older than its exit status HEXCHECK_NOTHING_TO_FLASH).
constexpr char NO_PAGES[] =
    "0 pages: the image holds no 16-byte data record, so nothing is flashed";

// Whether kelto_hexcheck refused the image: the loader did, or it holds no page.
bool refused(const RunResult& r) {
    return r.exited &&
           (r.exitStatus == HEXCHECK_REJECTED || r.exitStatus == HEXCHECK_NOTHING_TO_FLASH);
}

// The number of pages of a summary: an integer of at least 0; -1 otherwise.
int pagesOf(const json& summary) {
    int pages = -1;
    std::string ignored;
    if (!summary.is_object() ||
        !integerIn(summary.value("pages", json()), "pages", 0, INT_MAX, pages, ignored))
        return -1;
    return pages;
}

// `text` without its trailing line ends.
std::string withoutLineEnds(const std::string& text) {
    const size_t end = text.find_last_not_of("\r\n");
    return text.substr(0, end == std::string::npos ? 0 : end + 1);
}

}  // namespace

ImageCheck imageCheckOf(const RunResult& r) {
    json doc = {{"stdout", r.out}, {"stderr", r.err}};
    const json summary = json::parse(r.out, nullptr, false);
    const int pages = r.exited && r.exitStatus == 0 ? pagesOf(summary) : -1;
    if (pages > 0) {
        doc["result"] = summary;
        return {ImageVerdict::Accepted, doc};
    }
    const bool rejected = refused(r) || pages == 0;
    const bool notStarted = r.exited && r.exitStatus == NOT_STARTED_STATUS;
    doc["error"] = pages == 0   ? NO_PAGES
                   : rejected   ? withoutLineEnds(r.err)
                   : notStarted ? runStatusWords(r)
                   : r.started  ? "kelto_hexcheck failed on the image"
                                : r.startError;
    return {rejected ? ImageVerdict::Rejected : ImageVerdict::Failed, doc};
}

}  // namespace kelto::web

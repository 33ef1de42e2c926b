// What kelto_hexcheck's run says of an uploaded image: accepted with its
// summary, rejected by the tools' loader (its message) or for holding no
// page (an update of it would flash nothing), or not checked at all (the
// check itself failed). The API answers the document as it is, with "file"
// added; a firmware update starts only on an accepted image.
//
//   imageCheckOf(exited 0, stdout {"pages":2,"crc32":"0ac2adea",...})
//     -> {Accepted, {"result":{"pages":2,...},"stdout":...,"stderr":...}}
//   imageCheckOf(exited 1, stderr "status: 0\nError in hex file #2\n")
//     -> {Rejected, {"error":"status: 0\nError in hex file #2","stdout":...,"stderr":...}}
//   imageCheckOf(exited 3, stderr "kelto_hexcheck: 0 pages: the image holds no data record, ...")
//     -> {Rejected, {"error":"kelto_hexcheck: 0 pages: the image holds no data record, ...",...}}
//   imageCheckOf(exited 0, stdout {"pages":0,...})  (a checker that does not refuse it)
//     -> {Rejected, {"error":"0 pages: the image holds no 16-byte data record, so nothing is
//                    flashed",...}}
//   imageCheckOf(killed by a signal)
//     -> {Failed, {"error":"kelto_hexcheck failed on the image",...}}
#ifndef KELTO_WEB_TOOLS_IMAGE_CHECK_H
#define KELTO_WEB_TOOLS_IMAGE_CHECK_H

#include <nlohmann/json.hpp>

#include "tools/process.h"

namespace kelto::web {

// The program that checks an image, and how long it may take.
inline constexpr char IMAGE_CHECK_PROGRAM[] = "kelto_hexcheck";
inline constexpr int IMAGE_CHECK_LIMIT_MS = 10000;

enum class ImageVerdict {
    Accepted,  // "result" holds kelto_hexcheck's summary, of 1 page or more
    Rejected,  // the loader refused the image, or it holds no page: "error" says why
    Failed,    // kelto_hexcheck failed otherwise, or could not be started
};

struct ImageCheck {
    ImageVerdict verdict;
    nlohmann::json doc;  // {"stdout", "stderr"} and "result" or "error"
};

// The check made of a run of IMAGE_CHECK_PROGRAM on the image: its error is
// runStatusWords' words when it ended with NOT_STARTED_STATUS.
ImageCheck imageCheckOf(const RunResult& run);

}  // namespace kelto::web

#endif

// How the server starts a firmware update (server process): it claims the
// devices (for the recovery form, every device of the kind: claimedDevices
// in update_command.h) and the bus, saves and checks the image with
// kelto_hexcheck, runs the bootloader guard, and hands the update to a job
// (jobs.h) whose supervisor runs it. The same object checks an image alone (POST
// /api/hexcheck) and runs the bootloader check the page asks for, which
// holds the update claim while it runs.
//
//   Updates updates(tools, claims, jobs, uploads, 60000);
//   UpdateRequest rq;  rq.kind = Kind::Lumabar;  rq.device = 3;  rq.fileName = "front.hex";
//   updates.start(rq, ":020000040000FA\n...")  -> {Started, the job's document}
//   ... while it runs:
//   updates.start(rq for device 4, image)     -> {Busy, {"error":"a firmware update is already
//                                                running on the bus; ..."}}
//   ... a Lumabar sits in its bootloader:
//   updates.start(rq, image) -> {InBootloader, {"error":"A Lumabar sits in its bootloader
//                                 (firmware 2.3); ...","bootcheck":{...}}}
//   updates.checkImage("front.hex", image)    -> {ImageAccepted, {"file":"front.hex",
//                                                "result":{"pages":12,...},...}}
#ifndef KELTO_WEB_UPDATES_UPDATE_START_H
#define KELTO_WEB_UPDATES_UPDATE_START_H

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/claims.h"
#include "tools/tool_runner.h"
#include "updates/jobs.h"
#include "updates/uploads.h"

namespace kelto::web {

// What an update asks for.
struct UpdateRequest {
    Kind kind = Kind::Lumabar;
    int device = 0;          // the device by its ID; 0: the recovery form, or a batch
    std::vector<int> batch;  // a batch's devices in order; empty otherwise
    std::string fileName;    // the image's name as uploaded: shown for its path
};

// What came of a request, each with its document.
enum class UpdateResult {
    Started,        // the job's document (Jobs::document)
    ImageAccepted,  // an image checked alone: the check, with "file"
    ImageRejected,  // the loader refused the image: the check, with "file"; nothing started
    ImageFailed,    // the check itself failed: the same
    Busy,           // {"error"}: a device or the bus is busy, or the tools' update lock is held
    InBootloader,   // {"error", "bootcheck"}: a device of the kind sits in its bootloader
    Failed,         // {"error"}: the upload could not be saved or the job not started
};

struct UpdateAnswer {
    UpdateResult result;
    nlohmann::json doc;
};

// Must outlive the requests that use it; what it is given must outlive it.
class Updates {
  public:
    Updates(ToolRunner& tools, Claims& claims, Jobs& jobs, UploadDir& uploads,
            int recoverySearchMs);

    // kelto_hexcheck on an uploaded image, saved in the uploads' directory
    // while it runs.
    UpdateAnswer checkImage(const std::string& fileName, const std::string& image);

    // An update of `rq.device` (0: the recovery form, which looks for a
    // device in its bootloader and so is not guarded) or of `rq.batch`.
    UpdateAnswer start(const UpdateRequest& rq, const std::string& image);

    // `bootcheck` of `kind` under the update claim; nothing, with `busy`,
    // while an update runs (its device then sits in its bootloader on purpose).
    std::optional<RunReport> bootcheck(Kind kind, std::string& busy);

  private:
    std::shared_ptr<Claim> claimUpdate(Kind kind, const std::vector<int>& devices,
                                       std::string& error);
    ImageCheck checkSaved(const TempFile& saved, const std::string& fileName);
    std::optional<UpdateAnswer> guardBootloader(Kind kind, std::string& said);
    UpdateAnswer launch(const UpdateRequest& rq, const nlohmann::json& summary,
                        const std::string& said, std::shared_ptr<TempFile> saved,
                        std::shared_ptr<Claim> held);

    ToolRunner& tools_;
    Claims& claims_;
    Jobs& jobs_;
    UploadDir& uploads_;
    const int recoverySearchMs_;
    std::atomic<int> bootchecks_{0};  // bootloader checks holding the update claim
};

}  // namespace kelto::web

#endif

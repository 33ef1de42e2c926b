#include "updates/update_start.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/json_values.h"
#include "contract.h"
#include "tools/run_report.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr int BOOTCHECK_POLL_MS = 20;  // between tries of the update claim while a check holds it

UpdateAnswer refusal(UpdateResult result, const std::string& error) {
    return {result, {{"error", error}}};
}

UpdateResult resultOf(ImageVerdict verdict) {
    return verdict == ImageVerdict::Accepted   ? UpdateResult::ImageAccepted
           : verdict == ImageVerdict::Rejected ? UpdateResult::ImageRejected
                                               : UpdateResult::ImageFailed;
}

}  // namespace

Updates::Updates(ToolRunner& tools, Claims& claims, Jobs& jobs, UploadDir& uploads,
                 int recoverySearchMs)
    : tools_(tools),
      claims_(claims),
      jobs_(jobs),
      uploads_(uploads),
      recoverySearchMs_(recoverySearchMs) {}

// The check of a saved upload as the API shows it: the upload's name for its
// path, and "file".
ImageCheck Updates::checkSaved(const TempFile& saved, const std::string& fileName) {
    ImageCheck check = tools_.checkImage(saved.path);
    hidePath(check.doc, saved.path, fileName);
    check.doc["file"] = fileName;
    return check;
}

UpdateAnswer Updates::checkImage(const std::string& fileName, const std::string& image) {
    std::string error;
    std::shared_ptr<TempFile> saved = uploads_.save(image, error);
    if (!saved) return refusal(UpdateResult::Failed, error);
    ImageCheck check = checkSaved(*saved, fileName);
    return {resultOf(check.verdict), check.doc};
}

std::optional<RunReport> Updates::bootcheck(Kind kind, std::string& busy) {
    std::shared_ptr<Claim> held = claims_.claim(kind, {}, true, busy);
    if (!held) return std::nullopt;
    ++bootchecks_;
    RunReport report = tools_.run(bootcheckOperation(kind));
    held.reset();
    --bootchecks_;
    return report;
}

// The update claim of `devices` of `kind`. While a bootloader check (GET
// .../bootcheck, which the page runs on Refresh) holds it, it is waited for,
// up to the longest such check and the margin; null with `error` otherwise.
std::shared_ptr<Claim> Updates::claimUpdate(Kind kind, const std::vector<int>& devices,
                                            std::string& error) {
    int longest = std::max(toolInfo(Kind::Lumabar).presenceMs, toolInfo(Kind::Torvexc).presenceMs);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(bootCheckWaitsMs(longest) + tools_.marginMs());
    for (;;) {
        std::shared_ptr<Claim> held = claims_.claim(kind, devices, true, error);
        if (held || bootchecks_ == 0 || std::chrono::steady_clock::now() > until) return held;
        std::this_thread::sleep_for(std::chrono::milliseconds(BOOTCHECK_POLL_MS));
    }
}

// The bootloader guard before an update by ID or a batch (the caller holds
// the update claim): a refusal when a device of the kind sits in its
// bootloader, where it would take the update's pages too, or when the tool's
// own update lock is held. Otherwise `said` is what the check said: "clear",
// "unchecked", or "failed" when the check itself gave no answer.
std::optional<UpdateAnswer> Updates::guardBootloader(Kind kind, std::string& said) {
    RunReport check = tools_.run(bootcheckOperation(kind));
    const json& result = check.doc["result"];
    said = result.is_object() ? textMember(result, BOOT_CHECK_WORD, "failed") : "failed";
    if (check.doc["exit_status"] == json(FIRMWARE_UPDATE_RUNNING))
        return refusal(UpdateResult::Busy, statusWords(FIRMWARE_UPDATE_RUNNING));
    if (said != BOOT_CHECK_FOUND) {
        if (said != BOOT_CHECK_CLEAR && said != BOOT_CHECK_UNCHECKED) said = "failed";
        return std::nullopt;
    }
    std::string device = toolInfo(kind).device;
    json doc = {{"error", "A " + device + " sits in its bootloader (firmware " +
                              textMember(result, "firmware", "?") +
                              "); it would take these pages too. Recover it first with the "
                              "recovery form."},
                {"bootcheck", result}};
    return UpdateAnswer{UpdateResult::InBootloader, doc};
}

UpdateAnswer Updates::start(const UpdateRequest& rq, const std::string& image) {
    std::string error;
    std::shared_ptr<Claim> held = claimUpdate(rq.kind, claimedDevices(rq.device, rq.batch), error);
    if (!held) return refusal(UpdateResult::Busy, error);
    std::shared_ptr<TempFile> saved = uploads_.save(image, error);
    if (!saved) return refusal(UpdateResult::Failed, error);
    ImageCheck check = checkSaved(*saved, rq.fileName);
    if (check.verdict != ImageVerdict::Accepted) return {resultOf(check.verdict), check.doc};
    std::string said;  // the recovery form is not guarded: it looks for that very device
    if (rq.device || !rq.batch.empty())
        if (std::optional<UpdateAnswer> refused = guardBootloader(rq.kind, said)) return *refused;
    return launch(rq, check.doc["result"], said, std::move(saved), std::move(held));
}

// The job of a checked and guarded update; it holds `held` until it ends.
UpdateAnswer Updates::launch(const UpdateRequest& rq, const json& summary, const std::string& said,
                             std::shared_ptr<TempFile> saved, std::shared_ptr<Claim> held) {
    UpdateStart update;
    update.kind = rq.kind;
    update.device = rq.device;
    update.batch = rq.batch;
    update.program = tools_.programPath(rq.kind);
    update.pages = summary.at("pages").get<int>();
    update.fileName = rq.fileName;
    update.check = summary;
    update.bootcheck = said;
    update.searchMs = recoverySearchMs_;
    update.marginMs = tools_.marginMs();
    update.listMs = listMs(rq.kind, 1) + tools_.marginMs();
    update.listAllMs = listMs(rq.kind, BUS_IDS) + tools_.marginMs();
    std::string error;
    std::shared_ptr<Job> job = jobs_.start(update, std::move(saved), std::move(held), error);
    if (!job) return refusal(UpdateResult::Failed, error);
    return {UpdateResult::Started, jobDocument(*job)};
}

}  // namespace kelto::web

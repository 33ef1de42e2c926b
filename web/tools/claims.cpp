/*
 * Keeps the server's busy set under one mutex. claim checks the bus-wide update flag and then
 * every requested device before marking any, so a refusal leaves nothing half-taken. The Claim it
 * returns calls release from its destructor, which unmarks its devices and, for an update, clears
 * the flag.
 */
#include "tools/claims.h"

namespace kelto::web {

Claim::Claim(Claims& owner, Kind kind, std::vector<int> devices, bool update)
    : owner_(owner), kind_(kind), devices_(std::move(devices)), update_(update) {}

Claim::~Claim() {
    owner_.release(*this);
}

std::shared_ptr<Claim> Claims::claim(Kind kind, const std::vector<int>& devices, bool update,
                                     std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (update && updateRunning_) {
        error = "a firmware update is already running on the bus; wait until it has finished";
        return nullptr;
    }
    for (int d : devices) {
        if (busyDevices_.count({kind, d})) {
            error = std::string(toolInfo(kind).kind) + " " + std::to_string(d) +
                    " is busy with another request; try again when it has finished";
            return nullptr;
        }
    }
    // Reached only when no device was busy, so the whole list is taken at once.
    for (int d : devices) busyDevices_.insert({kind, d});
    updateRunning_ = updateRunning_ || update;
    return std::make_shared<Claim>(*this, kind, devices, update);
}

void Claims::release(const Claim& claim) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int d : claim.devices_) busyDevices_.erase({claim.kind_, d});
    if (claim.update_) updateRunning_ = false;
}

}  // namespace kelto::web

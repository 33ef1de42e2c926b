// Backup and restore on the bus: both kinds listed at once (sharing a
// listing that runs), and the names and motor settings of a restore plan
// written back, each write one tool run with its read-back, as POST
// /api/KIND/ID/SETTING does, under the claim of its device; a device's
// writes run one after another, up to eight devices at once.
//
//   BusAccess bus;  bus.list = ...;  bus.run = ...;  bus.claims = &claims;
//   saveBackup(bus, "2026-12-13T08:30:00Z") -> {listed, backupDocument(...)}
//   restore(bus, plan)                      -> {listed, {"dry_run": false, "devices": [...],
//                                              "counts": {"written": 1, ...}, "ok": true}}
#ifndef KELTO_WEB_BACKUP_BUS_BACKUP_H
#define KELTO_WEB_BACKUP_BUS_BACKUP_H

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/restore_plan.h"
#include "tools/claims.h"
#include "tools/operations.h"
#include "tools/run_report.h"

namespace kelto::web {

// What the server lends the backup and the restore: its listing of a kind
// (shared with other requests), one tool run, and its claims.
struct BusAccess {
    std::function<RunReport(Kind)> list;
    std::function<RunReport(const Operation&)> run;
    Claims* claims;
};

// What a backup or a restore made of the bus: its document when both kinds
// were listed (a kind of which nobody is heard lists no device), else the
// failure of the first listing that failed otherwise: {"error": "KIND
// listing failed: WHY", "listing": that run's document}, and nothing run.
struct BusOutcome {
    bool listed;
    nlohmann::json doc;
};

// The backup document of the bus (backupDocument), made at `time`.
BusOutcome saveBackup(const BusAccess& bus, const std::string& time);

// Compares each device of `plan` with the listings and, unless it is a dry
// run, writes every field that differs: {"dry_run", "devices":
// compareDevice()'s reports, each field of a real restore with "result"
// "written", "unchanged", "failed" (with "error": the tool's words or what
// was read back) or "skipped" (not saved, or the device is missing),
// "counts", "ok" (nothing failed)}.
BusOutcome restore(const BusAccess& bus, const RestorePlan& plan);

}  // namespace kelto::web

#endif

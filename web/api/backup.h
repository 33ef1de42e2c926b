// The configuration's resource: backup and restore of every device's name
// and motor settings (backup/).
//   GET  /api/backup                      -> 200 with the backup document; 502 when a
//                                            listing failed
//   POST /api/restore {"devices":[...]}   -> 200 with each device's report; 400 for a
//                                            document that is wrong (nothing runs)
#ifndef KELTO_WEB_API_BACKUP_H
#define KELTO_WEB_API_BACKUP_H

#include <cstddef>

#include "api/context.h"

namespace kelto::web {

// The restore's body may hold more than other JSON bodies: a backup of a
// full bus (every ID of both kinds), pretty-printed, is about 60 KiB.
inline constexpr char RESTORE_PATH[] = "/api/restore";
constexpr size_t MAX_RESTORE_BODY_BYTES = 128 * 1024;

HttpResponse backupDevices(ApiContext& api, const HttpRequest& rq, const PathMatch& path);
HttpResponse restoreDevices(ApiContext& api, const HttpRequest& rq, const PathMatch& path);

}  // namespace kelto::web

#endif

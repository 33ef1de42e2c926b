// The server's private directory for uploaded images, inside its state
// directory (never in /tmp): created (mode 0700) when the server starts,
// emptied of what a server that died left there, each upload a file of its
// own (mode 0600) removed when its last user lets go (or moved into an
// update's job directory), the directory removed when the server ends.
//
//   UploadDir uploads;
//   std::string err;
//   uploads.create("/home/u/.local/state/kelto-web/uploads", err);
//   auto file = uploads.save(":00000001FF\n", err);  // file->path: .../upload-Xy34Zw.hex
//   file->moveTo(jobDir + "/image.hex", err);        // now the job's; not removed
//   file.reset();                                    // the file is gone (unless moved)
#ifndef KELTO_WEB_UPDATES_UPLOADS_H
#define KELTO_WEB_UPDATES_UPLOADS_H

#include <cstddef>
#include <memory>
#include <string>

namespace kelto::web {

// Largest image accepted for upload: the loader places 16-byte records at
// 16-bit addresses, so a full 64 KiB image is 4096 records of at most 45
// bytes (with CR LF), 180 KiB; the rest is room for other record types.
constexpr size_t MAX_IMAGE_BYTES = 256 * 1024;

// A file in the private directory, removed when the last owner lets go of it.
struct TempFile {
    std::string path;
    ~TempFile();

    // Renames the file to `to` (on the same file system), which then no
    // longer belongs to this object; false with `error`.
    bool moveTo(const std::string& to, std::string& error);
};

// Must outlive the files it saves.
class UploadDir {
  public:
    UploadDir() = default;
    ~UploadDir();  // removes the directory (empty by then)
    UploadDir(const UploadDir&) = delete;
    UploadDir& operator=(const UploadDir&) = delete;

    // Creates the directory `dir`, or removes every file in it, which can
    // only be the uploads of a server that ended without removing them.
    // False with `error` when it cannot.
    bool create(const std::string& dir, std::string& error);

    // Writes `content` to a new file in the directory; null with `error`.
    std::shared_ptr<TempFile> save(const std::string& content, std::string& error);

  private:
    std::string dir_;
};

}  // namespace kelto::web

#endif

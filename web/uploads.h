// The server's private directory for uploaded images: created (mode 0700)
// under $TMPDIR or /tmp when the server starts, each upload a file of its own
// (mode 0600) removed when its last user lets go, the directory removed when
// the server ends.
//
//   UploadDir uploads;
//   std::string err;
//   uploads.create(err);                            // /tmp/kelto-web-Ab12Cd
//   auto file = uploads.save(":00000001FF\n", err); // file->path: .../upload-Xy34Zw.hex
//   file.reset();                                   // the file is gone
#ifndef KELTO_WEB_UPLOADS_H
#define KELTO_WEB_UPLOADS_H

#include <memory>
#include <string>

namespace kelto::web {

// A file in the private directory, removed when the last owner lets go of it.
struct TempFile {
    std::string path;
    ~TempFile();
};

// Must outlive the files it saves.
class UploadDir {
  public:
    UploadDir() = default;
    ~UploadDir();  // removes the directory (empty by then)
    UploadDir(const UploadDir&) = delete;
    UploadDir& operator=(const UploadDir&) = delete;

    // Creates the directory; false with `error` when it cannot.
    bool create(std::string& error);

    // Writes `content` to a new file in the directory; null with `error`.
    std::shared_ptr<TempFile> save(const std::string& content, std::string& error);

  private:
    std::string dir_;
};

}  // namespace kelto::web

#endif

/*
 * Keeps uploaded images as files in one private directory. create makes the directory and deletes
 * the files it already holds; save writes each upload to a fresh file with a unique name. TempFile
 * deletes its file when its last owner releases it, unless moveTo renamed it away. UploadDir's
 * destructor removes the directory, which works only once no file is left in it.
 */
#include "updates/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/state_dir.h"
#include "base/system.h"

namespace kelto::web {

namespace {

// Removes every entry of `dir` but its subdirectories.
void removeFiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* entry = readdir(d)) {
        // "." and ".." are directories, so they and any subdirectory are left alone.
        if (entry->d_type != DT_DIR) unlinkat(dirfd(d), entry->d_name, 0);
    }
    closedir(d);
}

}  // namespace

TempFile::~TempFile() {
    if (!path.empty()) unlink(path.c_str());
}

bool TempFile::moveTo(const std::string& to, std::string& error) {
    if (rename(path.c_str(), to.c_str()) != 0) {
        error = std::string("cannot move the upload: ") + std::strerror(errno);
        return false;
    }
    // Clearing the path stops the destructor from unlinking the file at its new place.
    path.clear();
    return true;
}

UploadDir::~UploadDir() {
    if (!dir_.empty()) rmdir(dir_.c_str());
}

bool UploadDir::create(const std::string& dir, std::string& error) {
    if (!makePrivateDir(dir, error)) return false;
    removeFiles(dir);
    dir_ = dir;
    return true;
}

std::shared_ptr<TempFile> UploadDir::save(const std::string& content, std::string& error) {
    std::string path = dir_ + "/upload-XXXXXX.hex";
    // The suffix length 4 keeps ".hex" after the six replaced characters; O_CLOEXEC keeps the
    // descriptor out of tool processes started later.
    int fd = mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot create the upload file: ") + std::strerror(errno);
        return nullptr;
    }
    // The TempFile exists before the write, so on failure dropping it removes the partial file.
    auto file = std::make_shared<TempFile>();
    file->path = path;
    bool ok = writeAll(fd, content);
    // A failing close counts as a failed write.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        error = std::string("cannot write the upload file: ") + std::strerror(errno);
        return nullptr;
    }
    return file;
}

}  // namespace kelto::web

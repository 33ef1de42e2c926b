/*
 * Makes the server's private upload directory under $TMPDIR, or /tmp when that is unset or empty,
 * and writes each upload to a fresh file inside it. Each file is handed out as a shared TempFile
 * whose destructor unlinks it, so the directory is empty by the time UploadDir's destructor calls
 * rmdir. save builds on dir_, so create must have succeeded first.
 */
#include "uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelto::web {

namespace {

bool writeAll(int fd, const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        // An interrupted write is retried; a write of zero bytes counts as failure so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TempFile::~TempFile() {
    if (!path.empty()) unlink(path.c_str());
}

UploadDir::~UploadDir() {
    if (!dir_.empty()) rmdir(dir_.c_str());
}

bool UploadDir::create(std::string& error) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelto-web-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error = "cannot create a private directory " + pattern + ": " + std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    return true;
}

std::shared_ptr<TempFile> UploadDir::save(const std::string& content, std::string& error) {
    std::string path = dir_ + "/upload-XXXXXX.hex";
    // The 4 keeps ".hex" as a fixed suffix while the six X's are replaced.
    int fd = mkstemps(path.data(), 4);
    if (fd < 0) {
        error = std::string("cannot create the upload file: ") + std::strerror(errno);
        return nullptr;
    }
    // The file is owned before it is written, so returning null on failure drops it and unlinks
    // the partial file.
    auto file = std::make_shared<TempFile>();
    file->path = path;
    bool ok = writeAll(fd, content);
    // A failing close also fails the save, and then errno comes from close.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        error = std::string("cannot write the upload file: ") + std::strerror(errno);
        return nullptr;
    }
    return file;
}

}  // namespace kelto::web

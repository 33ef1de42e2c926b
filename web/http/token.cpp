/*
 * Loads and watches the access token file. loadToken opens the folder and vets it, opens the file
 * relative to that folder descriptor with O_NOFOLLOW, and vets what was opened with fstat before
 * reading its first line. When TokenFile::open finds the file missing, it creates the file instead
 * with O_EXCL. TokenFile keeps the token together with the FileIdentity of what it read. current()
 * lstats the path at most once per TOKEN_CHECK_US and calls reload when the identity differs or a
 * problem is recorded. compareTokens walks the longer length every time, with no early exit.
 */
#include "http/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/system.h"
#include "clock.h"

namespace kelto::web {

namespace {

constexpr size_t TOKEN_BYTES = 16;  // 128 bits
constexpr size_t MIN_TOKEN_CHARS = 16;
// read() is called once with a buffer of this size, and the token is taken from what that call
// returns.
constexpr size_t MAX_TOKEN_FILE_BYTES = 4096;

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

FileIdentity identityOf(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    // Seconds and nanoseconds are folded into one count (2 s and 500 ns give 2000000500), so a
    // rewrite within the same second still changes the identity.
    id.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.owner = st.st_uid;
    id.mode = st.st_mode;
    return id;
}

// "/etc/kelto/web.token" -> "/etc/kelto" and "web.token"; "web.token" -> "." and "web.token".
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    // A path like "/web.token" keeps "/" as its folder rather than an empty path.
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why the open folder `fd` may not hold a token file, or "".
std::string folderRefusal(int fd, const std::string& folder) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errnoText("cannot use the token file's folder " + folder);
    // Folders owned by root are accepted as well as the server user's own.
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "the token file's folder " + folder + " belongs to another user (uid " +
               std::to_string(st.st_uid) + "): keep the token in a folder of your own";
    // A group- or other-writable folder is tolerated only with the sticky bit, under which others
    // cannot remove or rename this user's files.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return "the token file's folder " + folder +
               " may be written by others, who could put another file in its place: chmod "
               "go-w it, or keep the token in a folder of your own";
    return "";
}

// Why the open file `st` describes may not be the token file, or "".
std::string fileRefusal(const struct stat& st, const std::string& path) {
    if (!S_ISREG(st.st_mode)) return "the token file " + path + " is not a regular file";
    if (st.st_uid != geteuid())
        return "the token file " + path + " belongs to uid " + std::to_string(st.st_uid) +
               ", not to uid " + std::to_string(geteuid()) +
               " that kelto_web runs as: chown it, or make a new one";
    // Any group or other bit refuses the file, even read-only 0640.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return "the token file " + path + " may be read or written by others; chmod 600 it";
    return "";
}

std::string openRefusal(const std::string& path) {
    // Opening with O_NOFOLLOW fails with ELOOP on a symbolic link, which gets its own message
    // here.
    if (errno == ELOOP)
        return "the token file " + path +
               " is a symbolic link, which kelto_web does not follow: give the file itself";
    if (errno == ENOENT) return "the token file " + path + " is missing";
    return errnoText("cannot open the token file " + path);
}

// The first line of the open file `fd`, white space trimmed.
bool readToken(int fd, const std::string& path, std::string* token, std::string* error) {
    std::vector<char> buf(MAX_TOKEN_FILE_BYTES);
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
        *error = errnoText("cannot read the token file " + path);
        return false;
    }
    std::string text(buf.data(), static_cast<size_t>(n));
    // Without a newline, find returns npos and substr keeps the whole text.
    text = text.substr(0, text.find('\n'));
    size_t start = text.find_first_not_of(" \t\r");
    size_t end = text.find_last_not_of(" \t\r");
    *token = start == std::string::npos ? "" : text.substr(start, end - start + 1);
    if (token->size() < MIN_TOKEN_CHARS) {
        *error = "the token in " + path + " is shorter than " + std::to_string(MIN_TOKEN_CHARS) +
                 " characters";
        return false;
    }
    return true;
}

// A new token in a new file `name` of the open folder `dir`, mode 0600.
bool writeNewToken(int dir, const std::string& name, const std::string& path, std::string* token,
                   FileIdentity* identity, std::string* error) {
    // O_EXCL fails if something appeared at the name after it was found missing, and O_NOFOLLOW
    // refuses a link there.
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = errnoText("cannot create the token file " + path);
        return false;
    }
    *token = randomHex(TOKEN_BYTES, *error);
    bool ok = !token->empty();
    struct stat st {};
    // fstat runs after the write, so the identity holds the written size and time that a later
    // lstat in current() will compare against.
    if (ok && (!writeAll(fd, *token + "\n") || fstat(fd, &st) != 0)) {
        *error = errnoText("cannot write the token file " + path);
        ok = false;
    }
    *identity = identityOf(st);
    if (close(fd) != 0 && ok) {
        *error = errnoText("cannot write the token file " + path);
        ok = false;
    }
    // A failed creation leaves no partial file, so the next start finds the name missing and makes
    // the file again.
    if (!ok) unlinkat(dir, name.c_str(), 0);
    return ok;
}

enum class Found { Token, Missing, Refused };

// The token of the file `name` in the open folder `dir`, under every rule,
// and the identity of what was read.
Found readTokenFile(int dir, const std::string& name, const std::string& path, std::string* token,
                    FileIdentity* identity, std::string* error) {
    // O_NONBLOCK keeps a FIFO at the name from blocking the open; fileRefusal then refuses it as
    // not regular.
    int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // ENOENT is taken before openRefusal builds its message.
        const bool missing = errno == ENOENT;
        *error = openRefusal(path);
        return missing ? Found::Missing : Found::Refused;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = errnoText("cannot use the token file " + path);
    } else {
        *identity = identityOf(st);
        *error = fileRefusal(st, path);
    }
    // readToken runs only when fstat and fileRefusal both passed.
    const bool ok = error->empty() && readToken(fd, path, token, error);
    close(fd);
    return ok ? Found::Token : Found::Refused;
}

// The token file at `path` read, or, with `make`, made when missing (*made).
bool loadToken(const std::string& path, bool make, bool* made, std::string* token,
               FileIdentity* identity, std::string* error) {
    std::string folder, name;
    splitPath(path, folder, name);
    // A path ending in "/" or naming "." or ".." leaves nothing to open.
    if (name.empty() || name == "." || name == "..") {
        *error = "the token file " + path + " needs a file name";
        return false;
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *error = errnoText("cannot open the token file's folder " + folder);
        return false;
    }
    *error = folderRefusal(dir, folder);
    Found found = Found::Refused;
    // A refused folder leaves found as Refused, so no file is read or made in it.
    if (error->empty()) found = readTokenFile(dir, name, path, token, identity, error);
    bool ok = found == Found::Token;
    // Only a missing file is made; a refused one is never replaced.
    if (found == Found::Missing && make)
        ok = *made = writeNewToken(dir, name, path, token, identity, error);
    close(dir);
    return ok;
}

// The identity of what is at `path` now, without following a link; all
// zero when nothing is.
FileIdentity identityAt(const std::string& path) {
    struct stat st {};
    // lstat makes a link put at the path show its own identity, which then differs from the file
    // that was read.
    return lstat(path.c_str(), &st) == 0 ? identityOf(st) : FileIdentity{};
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs &&
           owner == o.owner && mode == o.mode;
}

bool TokenFile::open(const std::string& path, bool* made, std::string* error) {
    *made = false;
    // path_ is set only on success, so given() stays false after a failed open.
    if (!loadToken(path, true, made, &token_, &identity_, error)) return false;
    path_ = path;
    checkedUs_ = kelto::nowUs();
    return true;
}

const std::string& TokenFile::current(bool* changed, std::string* note) {
    *changed = false;
    const int64_t now = kelto::nowUs();
    // A wall clock set back is no reason to wait longer.
    if (!given() || (now >= checkedUs_ && now - checkedUs_ < TOKEN_CHECK_US)) return token_;
    checkedUs_ = now;
    const FileIdentity seen = identityAt(path_);
    // A file that broke a rule is read again at every look: its folder may have been mended.
    if (seen == identity_ && problem_.empty()) return token_;
    reload(seen, changed, note);
    return token_;
}

void TokenFile::reload(const FileIdentity& seen, bool* changed, std::string* note) {
    // replaced compares against the identity held before this reload overwrites it.
    const bool replaced = seen != identity_;
    const bool wasBroken = !problem_.empty();
    identity_ = seen;
    bool made = false;
    std::string error;
    // With make false, a file removed while running is reported as a problem, not recreated.
    if (loadToken(path_, false, &made, &token_, &identity_, &error)) {
        problem_.clear();
        *changed = true;
        *note = "the token file " + path_ +
                " changed: the token it holds now is the one taken, and every session has ended";
        return;
    }
    token_.clear();
    *changed = replaced || !wasBroken;
    // A note is written only for a new error, so a problem that persists is logged once.
    if (error != problem_)
        *note = error + "; no token is taken, nor any session, until it is fixed";
    problem_ = error;
}

TokenComparison compareTokens(const std::string& token, const std::string& given) {
    const size_t n = std::max(token.size(), given.size());
    // Differing lengths start diff at 1, because padding alone would let "ab" equal "ab\0" (the
    // missing byte reads as 0).
    unsigned char diff = token.size() == given.size() ? 0 : 1;
    size_t examined = 0;
    for (size_t i = 0; i < n; ++i) {
        // Past its end a string reads as zero bytes; the lengths already differ then.
        const unsigned char a = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
        const unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(a ^ b);
        // examined ends at the longer length, for example 32 for a 32-character token against a
        // 5-character guess.
        ++examined;
    }
    return {diff == 0, examined};
}

bool tokenMatches(const std::string& token, const std::string& given) {
    const TokenComparison c = compareTokens(token, given);
    // An empty stored token matches nothing, not even an empty given string.
    return c.equal && !token.empty();
}

}  // namespace kelto::web

#include "http/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/system.h"

namespace kelto::web {

namespace {

constexpr size_t TOKEN_BYTES = 16;  // 128 bits
constexpr size_t MIN_TOKEN_CHARS = 16;
constexpr size_t MAX_TOKEN_FILE_BYTES = 4096;

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool writeNewToken(const std::string& path, std::string* token, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = errnoText("cannot create the token file " + path);
        return false;
    }
    *token = randomHex(TOKEN_BYTES, *error);
    bool ok = !token->empty();
    if (ok && !writeAll(fd, *token + "\n")) {
        *error = errnoText("cannot write the token file " + path);
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        *error = errnoText("cannot write the token file " + path);
        ok = false;
    }
    if (!ok) unlink(path.c_str());
    return ok;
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

}  // namespace

bool loadOrCreateToken(const std::string& path, std::string* token, bool* made,
                       std::string* error) {
    *made = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return *made = writeNewToken(path, token, error);
    if (fd < 0) {
        *error = errnoText("cannot open the token file " + path);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        *error = "the token file " + path + " is not a regular file";
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        *error = "the token file " + path + " may be read or written by others; chmod 600 it";
    } else {
        ok = readToken(fd, path, token, error);
        close(fd);
        return ok;
    }
    close(fd);
    return false;
}

bool tokenMatches(const std::string& token, const std::string& given) {
    if (token.empty() || given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(token[i] ^ given[i]);
    return diff == 0;
}

}  // namespace kelto::web

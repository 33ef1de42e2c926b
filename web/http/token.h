// The access token a server off loopback requires: kept in a file only the
// server's user controls, made at the first start with 128 random bits,
// watched while the server runs, compared without an early end.
//
//   TokenFile file;
//   std::string err;
//   bool made = false;
//   file.open("/etc/kelto/web.token", &made, &err)
//     -> true; the token "9f86d081884c7d659a2feaa0c55ad015", made on the first start
//   file.current(&changed, &note)   -> that token; "" while the file cannot be used
//   tokenMatches(token, "9f86d081884c7d659a2feaa0c55ad015") -> true
//
// The rules of a token file, at the start and at every reading: its folder is
// this user's or root's and nobody else may write to it (but for a folder with
// the sticky bit, such as /tmp); the file is no symbolic link (it is opened
// with O_NOFOLLOW), a regular file of the user the server runs as, with no
// permission for group or others (checked with fstat on what was opened); its
// first line, white space trimmed, is at least 16 characters.
#ifndef KELTO_WEB_HTTP_TOKEN_H
#define KELTO_WEB_HTTP_TOKEN_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelto::web {

// How often at most the token file's identity is looked at while the server
// runs (microseconds, on the clock seam's time).
constexpr int64_t TOKEN_CHECK_US = 1000000;

// What tells one version of a token file from another: a file put in its
// place (device, inode), rewritten (size, modification time), or given
// another owner or mode. All zero: no file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    uid_t owner = 0;
    mode_t mode = 0;

    bool operator==(const FileIdentity& o) const;
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// A server's token file. One that was never opened asks for no token.
class TokenFile {
  public:
    // Reads the token of the file at `path` under the rules above, or, when
    // there is no such file, writes a new one there (mode 0600) and sets
    // *made. False with one line in *error that says what to fix.
    bool open(const std::string& path, bool* made, std::string* error);

    // open() succeeded: the server asks for a token.
    bool given() const { return !path_.empty(); }

    // The token now; "" while the file breaks a rule or is missing. At most
    // once per TOKEN_CHECK_US (kelto::nowUs) the file's identity is compared
    // with that of the file the token was read from; when it differs (or
    // while the file breaks a rule), the token is read again under every
    // rule. *changed: the token taken is another now (or none), and every
    // session opened with the old one must end; *note: one line for the
    // server's log when there is news (the new token taken, or what to fix).
    // Not thread-safe: the caller serialises.
    const std::string& current(bool* changed, std::string* note);

  private:
    // Reads the file again, now that `seen` is at its path.
    void reload(const FileIdentity& seen, bool* changed, std::string* note);

    std::string path_;
    std::string token_;
    FileIdentity identity_;  // of the version read, or as last seen when it broke a rule
    std::string problem_;    // why the file cannot be used now; "" when it can
    int64_t checkedUs_ = 0;
};

// The comparison tokenMatches makes: it looks at every byte of the longer of
// the two strings whatever their lengths and wherever they differ, and
// never ends early. `examined` is the count of bytes looked at.
struct TokenComparison {
    bool equal;
    size_t examined;
};
TokenComparison compareTokens(const std::string& token, const std::string& given);

// True when `given` is the token (which is not empty); the time taken
// depends on the longer length only (compareTokens).
bool tokenMatches(const std::string& token, const std::string& given);

}  // namespace kelto::web

#endif

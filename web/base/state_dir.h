// kelto_web's state directory: what must outlive the server (the update
// jobs, the uploads being checked). One server at a time uses it.
//
//   defaultStateDir(err)   XDG_STATE_HOME=/home/u/.state -> "/home/u/.state/kelto-web"
//                          XDG_STATE_HOME unset, HOME=/home/u -> "/home/u/.local/state/kelto-web"
//   openStateDir("state", err)  -> "/home/u/work/state" (created mode 0700), or "" with
//       "state directory /tmp/shared is writable by other users; ... (chmod go-w)"
//   makePrivateDir("/home/u/.local/state/kelto-web/jobs", err) -> true (mode 0700)
//   lockStateDir(dir, err) -> a descriptor holding the lock, or -1 with
//       "another kelto_web uses the state directory /home/u/.local/state/kelto-web"
//   takeStateDir("", err)  -> "/home/u/.local/state/kelto-web", all of the above done
#ifndef KELTO_WEB_BASE_STATE_DIR_H
#define KELTO_WEB_BASE_STATE_DIR_H

#include <string>

namespace kelto::web {

// $XDG_STATE_HOME/kelto-web (an absolute XDG_STATE_HOME only), else
// $HOME/.local/state/kelto-web; "" with `error` when neither is set.
std::string defaultStateDir(std::string& error);

// Creates `dir` and its missing parents (mode 0700) and checks it, refusing
// one that another user could use to make the server write elsewhere: a
// link or a directory of another user (root's is accepted), or a directory
// that others may write to. Its absolute path, or "" with `error`.
std::string openStateDir(const std::string& dir, std::string& error);

// Creates (mode 0700) or opens a directory inside the state directory; false
// with `error` when it is not a directory of this user.
bool makePrivateDir(const std::string& dir, std::string& error);

// Takes the state directory's lock without waiting: a descriptor that holds
// it until the process ends, or -1 with `error` when another server has it.
int lockStateDir(const std::string& dir, std::string& error);

// The server's state directory: `configured`, or defaultStateDir() when it
// is empty, opened and locked for this process until it ends. Its absolute
// path, or "" with `error`.
std::string takeStateDir(const std::string& configured, std::string& error);

}  // namespace kelto::web

#endif

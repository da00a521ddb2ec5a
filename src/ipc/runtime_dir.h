// The per-user directory that holds the IPC endpoints and, for the SDK, the
// shared pool's holds: a namespace in which nobody but our user can make or
// take a name. On POSIX the library and the service both find it by this rule:
//
//   1. $XDG_RUNTIME_DIR/veltrosa when XDG_RUNTIME_DIR is an absolute path (a
//      relative or empty one counts as unset);
//   2. else /run/user/<uid>/veltrosa when /run/user/<uid> is the user's own: a
//      real directory (not a symlink) owned by the effective uid that nobody
//      else may write to. It is the one the login manager makes for a user's
//      sessions, which cron jobs, services and su shells of the same user see
//      too, without the variable;
//   3. else <home>/.cache/veltrosa, home being $HOME when it is an absolute
//      path to a directory of the user's own, else the home of the user's
//      passwd entry on the same terms;
//   4. only when the user has no such home, or the directory cannot be had
//      in it, /tmp/veltrosa-<uid>, where another user can take the name
//      first.
//
// The first three are places no other user can make. The directory is created
// with mode 0700 when missing, and refused (empty result) unless it is a real
// directory owned by the effective user with no group or other access.
#pragma once

#include <string>

namespace VeltrosaIPC {

#if defined(_WIN32)
// %XDG_RUNTIME_DIR%\veltrosa when XDG_RUNTIME_DIR is set to a Windows path,
// else <user profile>\AppData\Local\VeltrosaSDK. Created, admitting our user
// alone, when missing. Refused (empty result) unless it is a real directory
// (no link or junction) owned by our user that no other user, besides the
// system and the administrators, may change (runtime_dir_win32.cpp).
std::wstring UserRuntimeDirectory() noexcept;
#else
// By the rule above.
std::string UserRuntimeDirectory() noexcept;

// Why UserRuntimeDirectory() refused a directory, for messages and diagnosis:
// the place the rule above finally chose and refused.
struct RuntimeDirectoryProblem {
    std::string path;     // the directory it tried; empty when none could be named
    std::string reason;   // what is wrong with it, e.g. "cannot be created"
    int systemError = 0;  // the errno that goes with the reason
};

// UserRuntimeDirectory(), saying in problem why when it gives no directory
// (problem is left alone when it gives one).
std::string UserRuntimeDirectory(RuntimeDirectoryProblem* problem) noexcept;

// For tests: looks for the users' session directories in root instead of
// /run/user (the string must outlive its use); null restores /run/user.
void SetSessionRootForTests(const char* root) noexcept;
#endif

}  // namespace VeltrosaIPC

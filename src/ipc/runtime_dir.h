// The per-user directory that holds the IPC endpoints and, for the SDK, the
// shared pool's holds: a namespace in which nobody but our user can make or
// take a name.
#pragma once

#include <string>

namespace ipcmsg {

#if defined(_WIN32)
// %XDG_RUNTIME_DIR%\veltrosa when XDG_RUNTIME_DIR is set to a Windows path,
// else <user profile>\AppData\Local\VeltrosaSDK. Created, admitting our user
// alone, when missing. Refused (empty result) unless it is a real directory
// (no link or junction) owned by our user that no other user, besides the
// system and the administrators, may change (runtime_dir_win32.cpp).
std::wstring userRuntimeDirectory() noexcept;
#else
// $XDG_RUNTIME_DIR/veltrosa when XDG_RUNTIME_DIR is set, else /tmp/veltrosa-<uid>.
// Created with mode 0700 when missing. Refused (empty result) unless it is a real
// directory (not a symlink) owned by the effective user with no group or other
// access.
std::string userRuntimeDirectory() noexcept;
#endif

}  // namespace ipcmsg

// The user a Windows process runs as, for the checks that admit only our own
// user (the runtime directory's owner and grants, a pipe server's process).
#pragma once

#include <windows.h>

#include <vector>

namespace VeltrosaIPC {

// The SID of process's user into sid; false when its token cannot be read.
bool ReadProcessUser(HANDLE process, std::vector<BYTE>& sid) noexcept;

}  // namespace VeltrosaIPC

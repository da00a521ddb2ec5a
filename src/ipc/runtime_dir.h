// The per-user directory that holds the IPC endpoints and, for the SDK, the
// shared pool word (POSIX only; Windows names its pipes after the user's SID).
#pragma once

#include <string>

namespace ipcmsg {

// $XDG_RUNTIME_DIR/veltrosa when XDG_RUNTIME_DIR is set, else /tmp/veltrosa-<uid>.
// Created with mode 0700 when missing. Refused (empty result) unless it is a real
// directory (not a symlink) owned by the effective user with no group or other
// access.
std::string userRuntimeDirectory() noexcept;

// Why userRuntimeDirectory() refused a directory, for messages and diagnosis.
struct RuntimeDirectoryProblem {
    std::string path;     // the directory it tried; empty when none could be named
    std::string reason;   // what is wrong with it, e.g. "cannot be created"
    int systemError = 0;  // the errno that goes with the reason
};

// userRuntimeDirectory(), saying in problem why when it gives no directory
// (problem is left alone when it gives one).
std::string userRuntimeDirectory(RuntimeDirectoryProblem* problem) noexcept;

}  // namespace ipcmsg

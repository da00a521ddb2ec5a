// The bytes of the POSIX pool file and the open-file-description locks
// (F_OFD_SETLK) taken on them. Locks beyond the end of the file are allowed,
// so only the word itself is stored; the kernel drops every lock of a process
// when it dies.
#pragma once

#include <sys/types.h>

namespace BrevaneSDK {

// The file in the per-user runtime directory, appended to its path.
inline constexpr char kPoolFileName[] = "/pool";

// [0, 8): the word, in host byte order; write-locked while one process changes it.
inline constexpr off_t kPoolWordOffset = 0;
inline constexpr off_t kPoolWordSize = 8;
// Read-locked by every attached process, write-locked by one that finds itself
// alone: the first to attach zeroes the word, the last to detach removes the file.
inline constexpr off_t kPoolUsersByte = 8;
// kPoolSlotBytes + n: write-locked by the holder of slot n.
inline constexpr off_t kPoolSlotBytes = 64;

}  // namespace BrevaneSDK

// The module pool as a diagnosis tool sees it from outside, without joining
// it: the word, which slots live processes hold and, where the system says,
// which process holds each. pool_view_posix.cpp reads the pool file and the
// locks on it; pool_view_win32.cpp the shared section of a VeltrosaSDK.dll and
// the slots' hold files.
#pragma once

#include <cstdint>
#include <string>

#include "module_pool.h"

namespace BrevaneSDK {

struct PoolView {
    std::string where;                      // the pool file, or the DLL whose section holds the word
    bool readable = false;                  // the word could be read
    bool exists = true;                     // false: no process has the pool now (every slot is free)
    std::string problem;                    // why it could not be read
    std::uint64_t word = 0;                 // bit n: slot n taken, as the claims last wrote it
    std::uint64_t held = 0;                 // bit n: a live process holds slot n now
    std::uint32_t holder[kPoolSlots] = {};  // its process ID, 0 when the system does not say
};

// libraryPath names the VeltrosaSDK.dll whose pool to read (Windows); POSIX
// has one pool per user and runtime directory and ignores it.
PoolView InspectPool(const std::string& libraryPath) noexcept;

}  // namespace BrevaneSDK

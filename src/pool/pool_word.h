// The platform seam of the module pool: the one 64-bit word that every process
// with the library loaded shares. pool_word_posix.cpp keeps it in a small file
// mapping in the per-user runtime directory; pool_word_win32.cpp in the shared
// data section "Share".
#pragma once

#include <atomic>
#include <cstdint>

namespace BrevaneSDK {

// The shared word, attaching to it on first use; null when it cannot be mapped.
// Callers serialise attach and detach (the SDK does so under poolMutex).
std::atomic<std::uint64_t>* AttachPoolWord() noexcept;

// Gives up this process's hold on the word at unload; the last process to let go
// of it takes the word with it, so the next one starts again from 0.
void DetachPoolWord() noexcept;

}  // namespace BrevaneSDK

#include "unload_hook.h"

#include <atomic>
#include <cstdlib>

namespace BrevaneSDK {
namespace {

std::atomic<bool> otherThreadsEnded{false};  // constant-initialised

}  // namespace

void NoteOtherThreadsEnded() noexcept
{
    otherThreadsEnded.store(true, std::memory_order_release);
}

bool OtherThreadsEnded() noexcept
{
    return otherThreadsEnded.load(std::memory_order_acquire);
}

// In a DLL the C runtime keeps atexit functions per module and runs them when
// the DLL is unloaded (FreeLibrary or process exit).
bool RunAtUnload(void (*fn)()) noexcept
{
    return std::atexit(fn) == 0;
}

}  // namespace BrevaneSDK

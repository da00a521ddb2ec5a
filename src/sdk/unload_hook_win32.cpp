#include "unload_hook.h"

#include <cstdlib>

namespace BrevaneSDK {

// In a DLL the C runtime keeps atexit functions per module and runs them when
// the DLL is unloaded (FreeLibrary or process exit).
bool RunAtUnload(void (*fn)()) noexcept
{
    return std::atexit(fn) == 0;
}

}  // namespace BrevaneSDK

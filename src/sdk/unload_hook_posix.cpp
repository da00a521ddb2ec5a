#include "unload_hook.h"

// __dso_handle names this shared object, so the C runtime runs the hook at
// dlclose as well as at exit, as it does for our static destructors. Plain
// atexit would do the same, except where a runtime interposes its own atexit
// (ThreadSanitizer's keeps the hook past dlclose and calls unmapped code).
extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

namespace BrevaneSDK {
namespace {

void (*hook)() = nullptr;

void RunHook(void*)
{
    hook();
}

}  // namespace

bool RunAtUnload(void (*fn)()) noexcept
{
    hook = fn;
    return __cxa_atexit(&RunHook, nullptr, &__dso_handle) == 0;
}

}  // namespace BrevaneSDK

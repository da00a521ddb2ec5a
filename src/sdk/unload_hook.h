// The platform seam for running the SDK's teardown when the library unloads
// (dlclose or FreeLibrary) or, if it is still loaded then, at process exit.
// How it unloads (whether the other threads have ended) is process_life.h's.
#pragma once

namespace BrevaneSDK {

// Registers fn to run once at unload; false when it cannot be registered.
bool RunAtUnload(void (*fn)()) noexcept;

}  // namespace BrevaneSDK

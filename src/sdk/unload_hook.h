// The platform seam for running the SDK's teardown when the library unloads
// (dlclose or FreeLibrary) or, if it is still loaded then, at process exit.
#pragma once

namespace BrevaneSDK {

// Registers fn to run once at unload; false when it cannot be registered.
bool RunAtUnload(void (*fn)()) noexcept;

}  // namespace BrevaneSDK

// The platform seam for running the SDK's teardown when the library unloads
// (dlclose or FreeLibrary) or, if it is still loaded then, at process exit.
#pragma once

namespace BrevaneSDK {

// Registers fn to run once at unload; false when it cannot be registered.
bool RunAtUnload(void (*fn)()) noexcept;

// True while the teardown runs at process exit after the system has already
// ended every other thread (Windows). One of them may have died holding a
// lock, so the teardown takes none it cannot get at once. False on POSIX,
// where exit() runs with the other threads alive.
bool OtherThreadsEnded() noexcept;

#if defined(_WIN32)
// Called by the DLL's entry point when the process exits with the DLL loaded.
void NoteOtherThreadsEnded() noexcept;
#endif

}  // namespace BrevaneSDK

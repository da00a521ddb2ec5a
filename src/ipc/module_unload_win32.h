// What the module that holds the IPC library tells it about its own unload
// (Windows only). The DLL's entry point calls it at DLL_PROCESS_DETACH, before
// the static destructors and atexit functions that tear clients down run.
#pragma once

namespace ipcmsg {

// processExit: true at process exit (the other threads are already gone),
// false at FreeLibrary (the loader lock is held: no thread can finish exiting).
void noteModuleUnload(bool processExit) noexcept;

}  // namespace ipcmsg

// The DLL's entry point. It only tells the IPC library how the DLL is being
// unloaded, before the teardown (an atexit function of this DLL) runs: under
// FreeLibrary the loader lock is held, at process exit the other threads are
// already gone. See delivery_thread_win32.cpp.
#include "module_unload_win32.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH) {
        ipcmsg::noteModuleUnload(reserved != nullptr);
    }
    return TRUE;
}

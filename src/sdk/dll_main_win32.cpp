// The DLL's entry point. It only tells the IPC library and the SDK how the DLL
// is being unloaded, before the teardown (an atexit function of this DLL) runs:
// under FreeLibrary the loader lock is held, so no thread can finish exiting;
// at process exit the other threads are already gone, perhaps holding locks.
// See delivery_thread_win32.cpp.
#include "module_unload_win32.h"
#include "unload_hook.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH) {
        ipcmsg::noteModuleUnload(reserved != nullptr);
        if (reserved != nullptr) {
            BrevaneSDK::NoteOtherThreadsEnded();
        }
    }
    return TRUE;
}

// The DLL's entry point. It only tells the library how the DLL is being
// unloaded, before the teardown (an atexit function of this DLL) runs: under
// FreeLibrary the loader lock is held, so no thread can finish exiting; at
// process exit the other threads are already gone, perhaps holding locks.
// See process_life.h and delivery_thread_win32.cpp.
#include "process_life.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH) {
        ProcessLife::NoteModuleUnload(reserved != nullptr);
    }
    return TRUE;
}

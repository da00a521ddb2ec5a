/*
 * The allocation-failure host in C, as a host without a C++ runtime of its own
 * loads the real library: dlopen brings libstdc++ and the IPC library in,
 * whose thread-local data a thread then gets from malloc on first use.
 *
 *   oom_dlopen_host LIBRARY SCENARIO MODE N
 */
#include "oom_host.h"

#include <dlfcn.h>
#include <stdio.h>

static void* Bind(void* handle, const char* name)
{
    void* symbol = dlsym(handle, name);
    if (symbol == NULL) {
        fprintf(stderr, "oom_dlopen_host: %s is missing\n", name);
    }
    return symbol;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: oom_dlopen_host LIBRARY SCENARIO MODE N\n");
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "oom_dlopen_host: %s\n", dlerror());
        return 2;
    }
    OomSdk sdk;
    *(void**)&sdk.init = Bind(handle, "Brevane_Init");
    *(void**)&sdk.registerHost = Bind(handle, "Brevane_Register");
    *(void**)&sdk.sendMsg = Bind(handle, "Brevane_SendMsg");
    *(void**)&sdk.unregister = Bind(handle, "Brevane_UnRegister");
    *(void**)&sdk.logRegister = Bind(handle, "Brevane_Log_Register");
    *(void**)&sdk.version = Bind(handle, "Brevane_Version");
    if (!sdk.init || !sdk.registerHost || !sdk.sendMsg || !sdk.unregister || !sdk.logRegister || !sdk.version) {
        return 2;
    }
    /* This thread's first throw takes libstdc++'s thread-local block from
     * malloc, and glibc ends the process when it cannot have it. No library
     * can spare its caller's threads that, so this one gets it now, as the
     * threads of a host with a C++ runtime of its own have it from the start.
     * The library's own thread must see to its block itself. */
    void* (*exceptionGlobals)(void) = NULL;
    *(void**)&exceptionGlobals = dlsym(handle, "__cxa_get_globals");
    if (exceptionGlobals != NULL) {
        (void)exceptionGlobals();
    }
    return OomHostMain(&sdk, argc - 1, argv + 1);
}

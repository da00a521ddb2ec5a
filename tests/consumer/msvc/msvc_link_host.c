/*
 * A host linked the MSVC way: compiled for x86_64-pc-windows-msvc and linked
 * by lld-link against VeltrosaSDK.lib alone, with no C runtime. Exits with 0
 * when the DLL beside it answers through the import library.
 */
#include "VeltrosaSDK.h"

int HostEntry(void)
{
    const char* expected = "1.0.0.6";
    const char* version = Brevane_Version();
    int i = 0;
    for (; expected[i] != '\0'; ++i) {
        if (version[i] != expected[i]) {
            return 3;
        }
    }
    if (version[i] != '\0') {
        return 4;
    }
    return Brevane_Log_Register(0) == BREVANE_ERR_PARAM ? 0 : 5;
}

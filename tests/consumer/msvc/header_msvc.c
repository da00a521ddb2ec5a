/* VeltrosaSDK.h as a C host built with MSVC sees it. */
#include "VeltrosaSDK.h"

_Static_assert(sizeof(int) == 4, "results and lengths are 32-bit ints");
_Static_assert(BREVANE_OK == 0 && BREVANE_ERR_NO_MODULE == -1001 && BREVANE_ERR_PARAM == -1002 &&
                   BREVANE_ERR_REFUSED == -1003 && BREVANE_ERR_IPC == -2001,
               "result codes");

static void OnLog(int level, const char* tag, const char* format, ...)
{
    (void)level;
    (void)tag;
    (void)format;
}

static void OnText(char* data, int len)
{
    (void)data;
    (void)len;
}

int RunHost(void)
{
    /* Each export is assigned to a pointer with its signature written out, so a changed parameter
       or return type in the header draws a compiler diagnostic here. The calls below go through
       these same pointers. */
    BrevaneLogCallback log = OnLog;
    BrevaneMsgCallback text = OnText;
    int (*init)(void) = Brevane_Init;
    int (*registerHost)(const char*, int, BrevaneMsgCallback) = Brevane_Register;
    int (*send)(const char*, int) = Brevane_SendMsg;
    void (*unregister)(void) = Brevane_UnRegister;
    int (*logRegister)(BrevaneLogCallback) = Brevane_Log_Register;
    const char* (*version)(void) = Brevane_Version;

    if (logRegister(log) != BREVANE_OK || init() != BREVANE_OK) {
        return 1;
    }
    int result = registerHost("host", 4, text);
    if (result == BREVANE_OK) {
        result = send("hello", 5);
    }
    /* Reached whether or not registering or sending succeeded; only a failed log registration or
       init returns before it. */
    unregister();
    return result == BREVANE_OK && version()[0] == '1' ? 0 : 1;
}

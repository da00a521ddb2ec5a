// VeltrosaSDK.h as a C++ host built with MSVC sees it: C linkage, the same types.
#include "VeltrosaSDK.h"

#include "header_msvc_types.h"

static_assert(BREVANE_OK == 0 && BREVANE_ERR_IPC == -2001, "result codes");

namespace {

void OnLog(int, const char*, const char*, ...) {}
void OnText(char*, int) {}

}  // namespace

int RunHost()
{
    if (Brevane_Log_Register(OnLog) != BREVANE_OK || Brevane_Init() != BREVANE_OK) {
        return 1;
    }
    int result = Brevane_Register("host", 4, OnText);
    if (result == BREVANE_OK) {
        result = Brevane_SendMsg("hello", 5);
    }
    Brevane_UnRegister();
    return result == BREVANE_OK && Brevane_Version()[0] == '1' ? 0 : 1;
}

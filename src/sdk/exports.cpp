// The six exported functions: thin entries that check their own arguments, get
// the SDK object and call one member, as one Call inside the object. Nothing
// raised inside crosses into the host: allocation or lock failures become
// result codes.
#include <climits>
#include <string>

#include "VeltrosaSDK.h"
#include "VeltrosaSdkImpl.h"
#include "exception_data.h"
#include "message_catalogue.h"
#include "process_info.h"
#include "request_items.h"

using BrevaneSDK::VeltrosaSdkImpl;

namespace {

// On a host thread's first call, not its first throw, which may come while
// memory runs out: the export then returns a code instead of glibc ending the host.
inline void TouchExceptionData() noexcept
{
    VeltrosaIPC::TouchExceptionData();
}

}  // namespace

extern "C" {

VELTROSA_API int Brevane_Init(void)
{
    TouchExceptionData();
    try {
        const VeltrosaSdkImpl::Call sdk;
        return sdk ? sdk->Init() : BREVANE_ERR_NO_MODULE;
    } catch (...) {
        return BREVANE_ERR_NO_MODULE;
    }
}

VELTROSA_API int Brevane_Register(const char* name, int len, BrevaneMsgCallback callback)
{
    if (callback == nullptr || name == nullptr || len <= 0) {
        return BREVANE_ERR_PARAM;
    }
    // The connect body carries the name, and an item must carry the body:
    // refused before the name is copied.
    if (!BrevaneSDK::BodyFits(
            BrevaneSDK::ConnectBodyLength(static_cast<std::size_t>(len), BrevaneSDK::CurrentProcessId()))) {
        return BREVANE_ERR_PARAM;
    }
    TouchExceptionData();
    try {
        const VeltrosaSdkImpl::Call sdk;
        if (!sdk) {
            return BREVANE_ERR_NO_MODULE;
        }
        return sdk->Register(std::string(name, static_cast<std::size_t>(len)), callback);
    } catch (...) {
        return BREVANE_ERR_IPC;
    }
}

VELTROSA_API int Brevane_SendMsg(const char* data, int len)
{
    // No valid text, or one whose length + 1 does not fit in dataLen.
    if (len < 0 || (data == nullptr && len > 0) || len == INT_MAX) {
        return BREVANE_ERR_PARAM;
    }
    // A valid text that no item can carry: the post would fail, so it fails
    // here, before a byte of it is read or copied for the log line.
    if (!BrevaneSDK::BodyFits(static_cast<std::size_t>(len))) {
        return BREVANE_ERR_IPC;
    }
    TouchExceptionData();
    try {
        const VeltrosaSdkImpl::Call sdk;
        return sdk ? sdk->SendMsg(data, static_cast<std::size_t>(len)) : BREVANE_ERR_IPC;
    } catch (...) {
        return BREVANE_ERR_IPC;
    }
}

VELTROSA_API void Brevane_UnRegister(void)
{
    TouchExceptionData();
    try {
        if (const VeltrosaSdkImpl::Call sdk{}) {
            sdk->UnRegister();
        }
    } catch (...) {
    }
}

VELTROSA_API int Brevane_Log_Register(BrevaneLogCallback callback)
{
    if (callback == nullptr) {
        return BREVANE_ERR_PARAM;
    }
    TouchExceptionData();
    try {
        const VeltrosaSdkImpl::Call sdk;
        if (!sdk) {
            return BREVANE_ERR_IPC;
        }
        sdk->SetLogCallback(callback);
        return BREVANE_OK;
    } catch (...) {
        return BREVANE_ERR_IPC;
    }
}

VELTROSA_API const char* Brevane_Version(void)
{
    TouchExceptionData();
    try {
        const VeltrosaSdkImpl::Call sdk;
    } catch (...) {
        // The text is a constant; it does not need the object.
    }
    return BrevaneSDK::sdkVersion;
}

}  // extern "C"

// The six exported functions: thin entries that check their own arguments, get
// the SDK object and call one member. Nothing raised inside crosses into the
// host: allocation or lock failures become result codes.
#include <climits>
#include <exception>
#include <string>

#include "VeltrosaSDK.h"
#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"
#include "process_info.h"
#include "request_items.h"

using BrevaneSDK::VeltrosaSdkImpl;

namespace {

// Makes the C++ runtime set up this thread's exception data (which a runtime
// loaded with the library gets from malloc on first use) on the first call,
// not on the first throw: were that throw to come while memory runs out,
// glibc would end the host instead of the export returning a code.
inline void TouchExceptionData() noexcept
{
    const volatile int uncaught = std::uncaught_exceptions();  // pure: only a use keeps the call
    (void)uncaught;
}

}  // namespace

extern "C" {

VELTROSA_API int Brevane_Init(void)
{
    TouchExceptionData();
    try {
        VeltrosaSdkImpl* sdk = VeltrosaSdkImpl::GetInstance();
        return sdk != nullptr ? sdk->Init() : BREVANE_ERR_NO_MODULE;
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
    if (!BrevaneSDK::ItemCarries(
            BrevaneSDK::ConnectBodyLength(static_cast<std::size_t>(len), BrevaneSDK::CurrentProcessId()))) {
        return BREVANE_ERR_PARAM;
    }
    TouchExceptionData();
    try {
        std::string identity(name, static_cast<std::size_t>(len));
        VeltrosaSdkImpl* sdk = VeltrosaSdkImpl::GetInstance();
        return sdk != nullptr ? sdk->Register(std::move(identity), callback) : BREVANE_ERR_NO_MODULE;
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
    if (!BrevaneSDK::ItemCarries(static_cast<std::size_t>(len))) {
        return BREVANE_ERR_IPC;
    }
    TouchExceptionData();
    try {
        VeltrosaSdkImpl* sdk = VeltrosaSdkImpl::GetInstance();
        return sdk != nullptr ? sdk->SendMsg(data, static_cast<std::size_t>(len)) : BREVANE_ERR_IPC;
    } catch (...) {
        return BREVANE_ERR_IPC;
    }
}

VELTROSA_API void Brevane_UnRegister(void)
{
    TouchExceptionData();
    try {
        if (VeltrosaSdkImpl* sdk = VeltrosaSdkImpl::GetInstance()) {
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
        VeltrosaSdkImpl* sdk = VeltrosaSdkImpl::GetInstance();
        if (sdk == nullptr) {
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
        (void)VeltrosaSdkImpl::GetInstance();
    } catch (...) {
        // The text is a constant; it does not need the object.
    }
    return BrevaneSDK::sdkVersion;
}

}  // extern "C"

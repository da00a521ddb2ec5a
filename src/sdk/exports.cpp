// The six exported functions: thin entries that check their own arguments, get
// the SDK object and call one member. Nothing raised inside crosses into the
// host: allocation or lock failures become result codes.
#include <climits>
#include <string>

#include "VeltrosaSDK.h"
#include "VeltrosaSdkImpl.h"
#include "message_catalogue.h"
#include "process_info.h"
#include "request_items.h"

using BrevaneSDK::VeltrosaSdkImpl;

extern "C" {

VELTROSA_API int Brevane_Init(void)
{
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
    // The connect body carries the name and must fit in dataLen.
    if (!BrevaneSDK::BodyFits(BrevaneSDK::ConnectBodyLength(static_cast<std::size_t>(len), BrevaneSDK::CurrentProcessId()))) {
        return BREVANE_ERR_PARAM;
    }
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
    if (len >= BrevaneSDK::kMaxItemDataLen) {
        return BREVANE_ERR_IPC;
    }
    try {
        VeltrosaSdkImpl* sdk = VeltrosaSdkImpl::GetInstance();
        return sdk != nullptr ? sdk->SendMsg(data, static_cast<std::size_t>(len)) : BREVANE_ERR_IPC;
    } catch (...) {
        return BREVANE_ERR_IPC;
    }
}

VELTROSA_API void Brevane_UnRegister(void)
{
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
    try {
        (void)VeltrosaSdkImpl::GetInstance();
    } catch (...) {
        // The text is a constant; it does not need the object.
    }
    return BrevaneSDK::sdkVersion;
}

}  // extern "C"

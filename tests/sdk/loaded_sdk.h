// The real library loaded at run time, as a host loads it, with its six
// exports bound by name. Shared by the test host and the in-process stress test.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include "VeltrosaSDK.h"

namespace E2E {

struct LoadedSdk {
    void* handle = nullptr;
    int (*init)() = nullptr;
    int (*registerHost)(const char*, int, BrevaneMsgCallback) = nullptr;
    int (*sendMsg)(const char*, int) = nullptr;
    void (*unregister)() = nullptr;
    int (*logRegister)(BrevaneLogCallback) = nullptr;
    const char* (*version)() = nullptr;

    // Loads the library at path and binds every export; false with error set.
    bool Load(const std::string& path, std::string& error)
    {
#if defined(_WIN32)
        handle = ::LoadLibraryA(path.c_str());
        if (handle == nullptr) {
            error = "cannot load " + path + " (error " + std::to_string(::GetLastError()) + ")";
            return false;
        }
#else
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error = ::dlerror();
            return false;
        }
#endif
        if (!(Bind(init, "Brevane_Init") && Bind(registerHost, "Brevane_Register") &&
              Bind(sendMsg, "Brevane_SendMsg") && Bind(unregister, "Brevane_UnRegister") &&
              Bind(logRegister, "Brevane_Log_Register") && Bind(version, "Brevane_Version"))) {
            error = "an export is missing from " + path;
            return false;
        }
        return true;
    }

    // Unloads it; true when it (and the IPC library it pulled in) is really gone.
    bool Unload(const std::string& path)
    {
#if defined(_WIN32)
        ::FreeLibrary(static_cast<HMODULE>(handle));
        *this = LoadedSdk{};
        (void)path;
        return ::GetModuleHandleA("VeltrosaSDK.dll") == nullptr;
#else
        ::dlclose(handle);
        *this = LoadedSdk{};
        // The IPC library by its SONAME, the name it was loaded under.
        for (const char* library : {path.c_str(), "libIPCMessage.so.1"}) {
            if (void* still = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
                ::dlclose(still);
                return false;
            }
        }
        return true;
#endif
    }

private:
    template <typename T>
    bool Bind(T& function, const char* name)
    {
#if defined(_WIN32)
        function = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name)));
#else
        function = reinterpret_cast<T>(::dlsym(handle, name));
#endif
        return function != nullptr;
    }
};

}  // namespace E2E

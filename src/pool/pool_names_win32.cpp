#include "pool_names_win32.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <cwctype>

#include "runtime_dir.h"

namespace BrevaneSDK {

bool PoolNamePrefix(const wchar_t* dllPath, std::wstring& prefix)
{
    const std::size_t length = std::wcslen(dllPath);
    if (length == 0) {
        return false;
    }
    const std::wstring directory = VeltrosaIPC::UserRuntimeDirectory();
    if (directory.empty()) {
        return false;
    }
    wchar_t identity[40];
    BY_HANDLE_FILE_INFORMATION info{};
    const HANDLE file =
        ::CreateFileW(dllPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    const BOOL known = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
    if (known) {
        std::swprintf(identity, 40, L"%08lx%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                      static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    } else {
        // No identity to be had: the path, case-folded, stands in for it.
        std::uint64_t hash = 14695981039346656037ull;
        for (std::size_t i = 0; i < length; ++i) {
            hash = (hash ^ static_cast<std::uint64_t>(std::towlower(dllPath[i]))) * 1099511628211ull;
        }
        std::swprintf(identity, 40, L"p%016llx", static_cast<unsigned long long>(hash));
    }
    prefix = directory + L"\\pool-" + identity + L"-";
    return true;
}

}  // namespace BrevaneSDK

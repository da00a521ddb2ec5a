#include "pool_names_win32.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <cwctype>

namespace BrevaneSDK {

bool PoolNamePrefix(const wchar_t* dllPath, wchar_t (&prefix)[kPoolPrefixChars]) noexcept
{
    const std::size_t length = std::wcslen(dllPath);
    if (length == 0) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const HANDLE file =
        ::CreateFileW(dllPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        const BOOL known = ::GetFileInformationByHandle(file, &info);
        ::CloseHandle(file);
        if (known) {
            std::swprintf(prefix, kPoolPrefixChars, L"Global\\VeltrosaSDK-pool-%08lx%08lx%08lx-",
                          static_cast<unsigned long>(info.dwVolumeSerialNumber),
                          static_cast<unsigned long>(info.nFileIndexHigh),
                          static_cast<unsigned long>(info.nFileIndexLow));
            return true;
        }
    }
    // No identity to be had: the path, case-folded, stands in for it.
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<std::uint64_t>(std::towlower(dllPath[i]))) * 1099511628211ull;
    }
    std::swprintf(prefix, kPoolPrefixChars, L"Global\\VeltrosaSDK-pool-p%016llx-",
                  static_cast<unsigned long long>(hash));
    return true;
}

}  // namespace BrevaneSDK

// The pool of one VeltrosaSDK.dll read from outside: the DLL is mapped as an
// image without running any of its code (DONT_RESOLVE_DLL_REFERENCES), which
// maps the one shared copy of its "Share" section, and each slot's named
// mutex is looked for without creating it. The system does not say which
// process has a handle to a mutex open, so holder stays 0.
#include "pool_view.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "pool_names_win32.h"

namespace BrevaneSDK {
namespace {

std::wstring Widen(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(size > 0 ? static_cast<std::size_t>(size) : 0, L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    }
    return out;
}

// The address of the section named name in a mapped image, or null.
const void* SectionOf(HMODULE module, const char* name, DWORD& size) noexcept
{
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return nullptr;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) {
        return nullptr;
    }
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        char sectionName[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
        std::memcpy(sectionName, section->Name, IMAGE_SIZEOF_SHORT_NAME);
        if (std::strcmp(sectionName, name) == 0) {
            size = section->Misc.VirtualSize;
            return base + section->VirtualAddress;
        }
    }
    return nullptr;
}

}  // namespace

PoolView InspectPool(const std::string& libraryPath) noexcept
{
    PoolView view;
    try {
        view.where = libraryPath;
        const std::wstring path = Widen(libraryPath);
        wchar_t prefix[kPoolPrefixChars];
        if (path.empty() || !PoolNamePrefix(path.c_str(), prefix)) {
            view.problem = "no VeltrosaSDK.dll given";
            return view;
        }
        for (int slot = 0; slot < kPoolSlots; ++slot) {
            wchar_t name[kPoolPrefixChars + 8];
            std::swprintf(name, sizeof name / sizeof name[0], L"%ls%d", prefix, slot);
            const HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, name);
            if (mutex != nullptr) {
                ::CloseHandle(mutex);
                view.held |= SlotBit(slot);
            } else if (::GetLastError() == ERROR_ACCESS_DENIED) {
                view.held |= SlotBit(slot);  // another user's process holds it
            }
        }
        const HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        if (module == nullptr) {
            view.problem = "cannot map it (Windows error " + std::to_string(::GetLastError()) + ")";
            return view;
        }
        DWORD size = 0;
        const void* share = SectionOf(module, "Share", size);
        if (share == nullptr || size < sizeof view.word) {
            view.problem = "it has no section \"Share\" holding the pool word";
        } else {
            // Changed by other processes with single 64-bit instructions.
            view.word = *static_cast<const volatile std::uint64_t*>(share);
            view.readable = true;
        }
        ::FreeLibrary(module);
    } catch (...) {
        view.problem = "out of memory";
    }
    return view;
}

}  // namespace BrevaneSDK

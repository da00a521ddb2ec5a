// The pool of one VeltrosaSDK.dll read from outside: the DLL is mapped as an
// image without running any of its code (DONT_RESOLVE_DLL_REFERENCES), which
// maps the one shared copy of its "Share" section, and each slot's hold file
// in the per-user runtime directory is opened as the SDK would take it. A
// holder keeps it open shared with nobody; the system does not say which
// process that is, so holder stays 0.
#include "pool_view.h"

#include <windows.h>

#include <cstring>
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
        std::wstring prefix;
        if (path.empty()) {
            view.problem = "no VeltrosaSDK.dll given";
            return view;
        }
        if (!PoolNamePrefix(path.c_str(), prefix)) {
            view.problem = "no usable per-user runtime directory for its hold files";
            return view;
        }
        for (int slot = 0; slot < kPoolSlots; ++slot) {
            const std::wstring name = prefix + std::to_wstring(slot);
            // Asks for reading, which a holder's handle, shared with nobody,
            // refuses; closed at once, so a claim that comes meanwhile would
            // only try the next slot.
            const HANDLE file =
                ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                ::CloseHandle(file);  // left behind by nobody: free
            } else if (::GetLastError() == ERROR_SHARING_VIOLATION) {
                view.held |= SlotBit(slot);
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

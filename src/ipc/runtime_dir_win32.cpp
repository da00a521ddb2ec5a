// The per-user directory on Windows. Object names (mutexes, events, pipes) are
// open to anyone on the machine: another user who makes ours first, or holds
// them, takes them from us. A directory that only our user can write to is a
// namespace nobody else can plant a name in, so the endpoints and the pool's
// holds live there, as they do on POSIX.
#include "runtime_dir.h"

#include "process_user_win32.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <userenv.h>

#include <cwctype>
#include <vector>

namespace VeltrosaIPC {
namespace {

// Rights that let their holder add, remove or rename entries, or take the
// directory over; for the files that inherit them, write or lock them.
constexpr ACCESS_MASK kChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// Besides our user (also as the owner or creator of what is made in it), only
// the system and the administrators, who can do anything anyway, may change it.
bool MayChange(PSID sid, PSID user) noexcept
{
    return ::EqualSid(sid, user) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid) ||
           ::IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// A real directory (no link or junction to somewhere else), owned by our user,
// that nobody else may change.
bool IsPrivateDirectory(const std::wstring& path, PSID user) noexcept
{
    const HANDLE directory = ::CreateFileW(
        path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool trusted = false;
    FILE_BASIC_INFO info{};  // the attributes alone: Wine takes long over the volume's details
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetFileInformationByHandleEx(directory, FileBasicInfo, &info, sizeof info) &&
        (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
        ::GetSecurityInfo(directory, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS &&
        owner != nullptr && dacl != nullptr && ::EqualSid(owner, user)) {
        trusted = true;  // a null DACL would let anyone in
        ACL_SIZE_INFORMATION size{};
        if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
            trusted = false;
        }
        for (DWORD i = 0; trusted && i < size.AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) {
                trusted = false;
                break;
            }
            // Inheritable entries count too: the files made in it get them.
            const auto* header = static_cast<const ACE_HEADER*>(ace);
            if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
                header->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE) {
                continue;
            }
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                trusted = false;  // a grant of a kind not looked into
                break;
            }
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            if ((allowed->Mask & kChangingRights) != 0 &&
                !MayChange(reinterpret_cast<PSID>(const_cast<DWORD*>(&allowed->SidStart)), user)) {
                trusted = false;
            }
        }
    }
    if (descriptor != nullptr) {
        ::LocalFree(descriptor);
    }
    ::CloseHandle(directory);
    return trusted;
}

// A drive or UNC path; anything else (such as a Unix path passed through by
// Wine) does not name a Windows directory.
bool IsAbsolute(const std::wstring& path) noexcept
{
    return (path.size() >= 3 && std::iswalpha(path[0]) != 0 && path[1] == L':' &&
            (path[2] == L'\\' || path[2] == L'/')) ||
           (path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\');
}

std::wstring EnvironmentValue(const wchar_t* name)
{
    std::wstring value(MAX_PATH, L'\0');
    DWORD length = ::GetEnvironmentVariableW(name, &value[0], static_cast<DWORD>(value.size()));
    if (length >= value.size()) {
        value.resize(length);
        length = ::GetEnvironmentVariableW(name, &value[0], length);
    }
    value.resize(length < value.size() ? length : 0);
    return value;
}

std::wstring ProfileDirectory()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    BOOL ok = ::GetUserProfileDirectoryW(token, &path[0], &size);
    if (!ok && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        path.resize(size);
        ok = ::GetUserProfileDirectoryW(token, &path[0], &size);
    }
    ::CloseHandle(token);
    if (!ok) {
        return {};
    }
    path.resize(::wcslen(path.c_str()));
    return path;
}

}  // namespace

std::wstring UserRuntimeDirectory() noexcept
{
    try {
        std::vector<BYTE> user;
        if (!ReadProcessUser(::GetCurrentProcess(), user)) {
            return {};
        }
        std::wstring path = EnvironmentValue(L"XDG_RUNTIME_DIR");
        if (IsAbsolute(path)) {
            path += L"\\veltrosa";
        } else {
            // A process's profile does not move; asking for it takes long.
            static const std::wstring profile = ProfileDirectory();
            if (profile.empty()) {
                return {};
            }
            path = profile + L"\\AppData\\Local\\VeltrosaSDK";
        }
        // Every listen and connect asks: the usual answer is an existing
        // private directory.
        if (IsPrivateDirectory(path, user.data())) {
            return path;
        }
        LPWSTR sidText = nullptr;
        if (!::ConvertSidToStringSidW(user.data(), &sidText)) {
            return {};
        }
        // Our user alone, for the directory and everything made in it.
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sidText) + L")";
        ::LocalFree(sidText);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                    nullptr)) {
            return {};
        }
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        const bool made = ::CreateDirectoryW(path.c_str(), &attributes) || ::GetLastError() == ERROR_ALREADY_EXISTS;
        ::LocalFree(descriptor);
        // Checked after the attempt, whoever made it: an existing directory
        // may belong to someone else or have been opened up.
        if (!made || !IsPrivateDirectory(path, user.data())) {
            return {};
        }
        return path;
    } catch (...) {
        return {};
    }
}

}  // namespace VeltrosaIPC

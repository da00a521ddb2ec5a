// Endpoint names and the trust in a peer: the endpoint file in the runtime
// directory, the random pipe name it holds, and the user a process runs as.
#include "internal_win32.h"

#include "process_user_win32.h"

#include <sddl.h>

#include "endpoint_names_win32.h"
#include "runtime_dir.h"

namespace VeltrosaIPC {
namespace Detail {

bool CurrentUser(UserIdentity& identity) noexcept
{
    if (!ReadProcessUser(::GetCurrentProcess(), identity.sid)) {
        return false;
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(identity.sid.data(), &text)) {
        return false;
    }
    bool ok = true;
    try {
        identity.sidText = text;
    } catch (...) {
        ok = false;
    }
    ::LocalFree(text);
    return ok;
}

bool ProcessRunsAs(ULONG pid, const UserIdentity& user) noexcept
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    std::vector<BYTE> sid;
    const bool known = ReadProcessUser(process, sid);
    ::CloseHandle(process);
    return known && ::EqualSid(sid.data(), const_cast<BYTE*>(user.sid.data())) != FALSE;
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    }
    return out;
}

}  // namespace Detail

std::string EndpointName(int moduleId) noexcept
{
    try {
        // The file that names the pipe: the pipe's own name is drawn anew by
        // each listener.
        const std::wstring directory = UserRuntimeDirectory();
        return directory.empty() ? std::string() : Detail::ToUtf8(EndpointPath(directory, moduleId));
    } catch (...) {
        return {};
    }
}

std::uint32_t PeerProcessId(Stream& stream) noexcept
{
    ULONG pid = 0;
    return ::GetNamedPipeServerProcessId(stream.pipe, &pid) ? static_cast<std::uint32_t>(pid) : 0;
}

}  // namespace VeltrosaIPC

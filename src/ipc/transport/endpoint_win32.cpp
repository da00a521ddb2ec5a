// Endpoint names and the trust in a peer: the endpoint file in the runtime
// directory, the random pipe name it holds, and the user a process runs as.
#include "internal_win32.h"

#include "process_user_win32.h"

#include <sddl.h>

#include "endpoint_names_win32.h"
#include "runtime_dir.h"

namespace ipcmsg {
namespace detail {

bool currentUser(UserIdentity& identity) noexcept
{
    if (!readProcessUser(::GetCurrentProcess(), identity.sid)) {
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

bool processRunsAs(ULONG pid, const UserIdentity& user) noexcept
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    std::vector<BYTE> sid;
    const bool known = readProcessUser(process, sid);
    ::CloseHandle(process);
    return known && ::EqualSid(sid.data(), const_cast<BYTE*>(user.sid.data())) != FALSE;
}

std::string toUtf8(const std::wstring& text)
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

}  // namespace detail

std::string endpointName(int moduleId) noexcept
{
    try {
        // The file that names the pipe: the pipe's own name is drawn anew by
        // each listener.
        const std::wstring directory = userRuntimeDirectory();
        return directory.empty() ? std::string() : detail::toUtf8(endpointPath(directory, moduleId));
    } catch (...) {
        return {};
    }
}

std::uint32_t peerProcessId(Stream& stream) noexcept
{
    ULONG pid = 0;
    return ::GetNamedPipeServerProcessId(stream.pipe, &pid) ? static_cast<std::uint32_t>(pid) : 0;
}

}  // namespace ipcmsg

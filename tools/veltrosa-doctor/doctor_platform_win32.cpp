#include "doctor_platform.h"

#include "endpoint_names_win32.h"
#include "runtime_dir.h"

#include <windows.h>

namespace Doctor {
namespace {

std::string Narrow(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    }
    return out;
}

std::string FileName(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string ProcessName(std::uint32_t pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return {};
    }
    wchar_t path[MAX_PATH];
    DWORD length = MAX_PATH;
    std::string name;
    if (QueryFullProcessImageNameW(process, 0, path, &length)) {
        name = FileName(std::wstring(path, length));
    }
    CloseHandle(process);
    return name;
}

RuntimeDirectory InspectRuntimeDirectory()
{
    RuntimeDirectory dir;
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(L"XDG_RUNTIME_DIR", value, 1024);
    dir.variableSet = length > 0 && length < 1024;
    dir.variable = dir.variableSet ? Narrow(std::wstring(value, length)) : "";
    dir.path = Narrow(VeltrosaIPC::UserRuntimeDirectory());
    dir.usable = !dir.path.empty();
    if (!dir.usable) {
        dir.path = dir.variableSet ? dir.variable + "\\veltrosa" : "<user profile>\\AppData\\Local\\VeltrosaSDK";
        dir.problem = "is missing and cannot be created, or is a link, or belongs to or may be changed by another user";
    }
    if (!dir.variableSet) {
        dir.notes.push_back("XDG_RUNTIME_DIR is not set: a host or service that has it set looks elsewhere");
    }
    dir.notes.push_back(
        "endpoints are files endpoint-<module ID> in this directory naming each listener's pipe, and the pool's "
        "holds are files pool-<DLL identity>-<slot> there: a host and the service see each other only with the same "
        "user and the same directory");
    return dir;
}

std::vector<std::int32_t> ListedEndpoints()
{
    std::vector<std::int32_t> found;
    const std::wstring directory = VeltrosaIPC::UserRuntimeDirectory();
    if (directory.empty()) {
        return found;
    }
    // Every endpoint file, live or left behind; the probe of each tells
    // whether it names a pipe that still listens.
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((directory + L"\\endpoint-*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return found;
    }
    do {
        int moduleId = 0;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            VeltrosaIPC::EndpointModuleOf(entry.cFileName, moduleId) && moduleId >= 0) {
            found.push_back(moduleId);
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

std::string DefaultLibrary()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    std::wstring dir(path, length);
    const std::size_t slash = dir.find_last_of(L"\\/");
    dir = slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
    return Narrow(dir + L"VeltrosaSDK.dll");
}

}  // namespace Doctor

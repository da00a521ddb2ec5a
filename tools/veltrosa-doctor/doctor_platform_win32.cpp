#include "doctor_platform.h"

#include "transport.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace doctor {
namespace {

std::string narrow(const std::wstring& text)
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

std::string fileName(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string processName(std::uint32_t pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return {};
    }
    wchar_t path[MAX_PATH];
    DWORD length = MAX_PATH;
    std::string name;
    if (QueryFullProcessImageNameW(process, 0, path, &length)) {
        name = fileName(std::wstring(path, length));
    }
    CloseHandle(process);
    return name;
}

RuntimeDirectory inspectRuntimeDirectory()
{
    RuntimeDirectory dir;
    dir.perUserDirectory = false;
    dir.usable = true;
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(L"XDG_RUNTIME_DIR", value, 1024);
    dir.variableSet = length > 0 && length < 1024;
    dir.variable = dir.variableSet ? narrow(std::wstring(value, length)) : "";
    dir.notes.push_back(
        "endpoints are named pipes named after this user's SID and, when XDG_RUNTIME_DIR is set, a "
        "hash of it: a host and the service see each other only with the same user and the same "
        "XDG_RUNTIME_DIR (or both without it)");
    return dir;
}

std::vector<std::int32_t> listedEndpoints()
{
    std::vector<std::int32_t> found;
    // Every name the library gives ends in the module ID's 8 hex digits.
    const std::string sample = ipcmsg::endpointName(0);
    const std::string pipeDir = "\\\\.\\pipe\\";
    if (sample.size() < pipeDir.size() + 8) {
        return found;
    }
    const std::string stem = sample.substr(pipeDir.size(), sample.size() - pipeDir.size() - 8);
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW(L"\\\\.\\pipe\\*", &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return found;
    }
    do {
        const std::string name = narrow(entry.cFileName);
        if (name.size() != stem.size() + 8 || name.compare(0, stem.size(), stem) != 0) {
            continue;
        }
        const unsigned long value = std::strtoul(name.c_str() + stem.size(), nullptr, 16);
        if (value <= 0x7fffffffUL && ipcmsg::endpointName(static_cast<std::int32_t>(value)) == pipeDir + name) {
            found.push_back(static_cast<std::int32_t>(value));
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

std::string defaultLibrary()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    std::wstring dir(path, length);
    const std::size_t slash = dir.find_last_of(L"\\/");
    dir = slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
    return narrow(dir + L"VeltrosaSDK.dll");
}

}  // namespace doctor

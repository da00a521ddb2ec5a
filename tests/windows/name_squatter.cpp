// A process that takes, before any host or service starts, every name of the
// pool's holds and of the IPC endpoints that another user could work out from
// public facts: the DLL file's identity, the user's SID, the runtime
// directory's hash and the module IDs. It holds them until its standard input
// ends.
//   windows_name_squatter DLL [SLOTS [ENDPOINT]]
// With SLOTS it also holds, as a process of our user taking part in the pool
// would, the first SLOTS slots of the per-user directory; with ENDPOINT the
// endpoint file of that module ID. It prints "squatting" once it holds all.
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int kSlots = 64;
constexpr int kServiceModule = 0x860000;

std::vector<HANDLE> held;

bool Keep(HANDLE handle, const std::wstring& what)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        std::fwprintf(stderr, L"cannot take %ls: %lu\n", what.c_str(), ::GetLastError());
        return false;
    }
    held.push_back(handle);
    return true;
}

std::wstring Widen(const char* text)
{
    std::wstring wide;
    for (; *text != '\0'; ++text) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    }
    return wide;
}

std::wstring EnvironmentValue(const wchar_t* name)
{
    std::wstring value(1024, L'\0');
    value.resize(::GetEnvironmentVariableW(name, &value[0], 1024));
    return value;
}

std::wstring UserSid()
{
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    LPWSTR text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text);
    const std::wstring sid = text != nullptr ? text : L"";
    ::LocalFree(text);
    return sid;
}

// Volume serial and file index, as the pool names the DLL's scope.
std::wstring FileIdentity(const std::wstring& path)
{
    HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
    if (!ok) {
        return L"";
    }
    wchar_t text[32];
    std::swprintf(text, 32, L"%08lx%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return text;
}

std::wstring Hex(unsigned value, const wchar_t* format)
{
    wchar_t text[24];
    std::swprintf(text, 24, format, value);
    return text;
}

bool TakeComputableNames(const std::wstring& identity)
{
    bool ok = true;
    // The pool's holds and its word lock as named mutexes, in every namespace.
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        const std::wstring prefix = std::wstring(space) + L"VeltrosaSDK-pool-" + identity + L"-";
        for (int slot = 0; slot < kSlots; ++slot) {
            const std::wstring name = prefix + std::to_wstring(slot);
            ok = Keep(::CreateMutexW(nullptr, FALSE, name.c_str()), name) && ok;
        }
        const std::wstring word = prefix + L"word";
        ok = Keep(::CreateMutexW(nullptr, TRUE, word.c_str()), word) && ok;  // owned, never released
    }
    // Endpoints named after the user, with and without the runtime directory's
    // hash, as pipes and as listener markers.
    const std::wstring scope = EnvironmentValue(L"XDG_RUNTIME_DIR");
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : scope) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 1099511628211ull;
    }
    wchar_t hashText[20];
    std::swprintf(hashText, 20, L"-%016llx", static_cast<unsigned long long>(hash));
    const std::wstring sid = UserSid();
    std::vector<int> modules{kServiceModule};
    for (int slot = 0; slot < kSlots; ++slot) {
        modules.push_back((slot + 150) << 16);
    }
    for (int module : modules) {
        for (const std::wstring& scoped : {std::wstring(hashText), std::wstring()}) {
            const std::wstring base = L"veltrosa-" + sid + scoped + L"-" + Hex(static_cast<unsigned>(module), L"%08x");
            const std::wstring pipe = L"\\\\.\\pipe\\" + base;
            ok = Keep(::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                         4096, 4096, 0, nullptr),
                      pipe) &&
                 ok;
            for (const wchar_t* space : {L"Local\\", L"Global\\"}) {
                const std::wstring marker = space + base + L"-listener";
                ok = Keep(::CreateEventW(nullptr, TRUE, FALSE, marker.c_str()), marker) && ok;
            }
        }
    }
    return ok;
}

// What only a process of our user can reach: files in the per-user directory.
bool HoldAsOurUser(const std::wstring& identity, int slots, int endpointModule)
{
    const std::wstring directory = EnvironmentValue(L"XDG_RUNTIME_DIR") + L"\\veltrosa";
    ::CreateDirectoryW(directory.c_str(), nullptr);
    bool ok = true;
    for (int slot = 0; slot < slots; ++slot) {
        const std::wstring name = directory + L"\\pool-" + identity + L"-" + std::to_wstring(slot);
        ok = Keep(::CreateFileW(name.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                                nullptr),
                  name) &&
             ok;
    }
    if (endpointModule != 0) {
        const std::wstring name = directory + L"\\endpoint-" + Hex(static_cast<unsigned>(endpointModule), L"%08x");
        ok =
            Keep(::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr), name) &&
            ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: windows_name_squatter DLL [SLOTS [ENDPOINT]]\n");
        return 2;
    }
    const std::wstring identity = FileIdentity(Widen(argv[1]));
    if (identity.empty()) {
        std::fprintf(stderr, "no such file: %s\n", argv[1]);
        return 2;
    }
    const int slots = argc > 2 ? std::atoi(argv[2]) : 0;
    const int endpoint = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 0)) : 0;
    const bool ok = TakeComputableNames(identity) && HoldAsOurUser(identity, slots, endpoint);
    std::printf("%s\n", ok ? "squatting" : "failed");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    for (HANDLE handle : held) {
        ::CloseHandle(handle);
    }
    return ok ? 0 : 1;
}

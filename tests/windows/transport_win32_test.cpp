// The named-pipe transport beyond the contract that every platform keeps
// (tests/ipc/transport_contract_test.cpp): the endpoint file and the random
// pipe it names, names anyone can compute, unsafe runtime directories, and
// the instances offered to peers.
//
// Wine accepts but does not enforce the security descriptors of pipes, files
// and directories, the first-instance flag or PIPE_REJECT_REMOTE_CLIENTS, and
// every Wine process runs as the same user: these tests cannot show a foreign
// user being refused. The transport sets all of them for Windows; what can be
// seen here is the endpoint file in the per-user directory and the random pipe
// it names, the descriptors as stored, that pipes and objects of names anyone
// can compute (those of the user's SID and module ID) keep no listener out,
// and everything else.
#include "transport.h"
#include "transport_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace VeltrosaIPC;

namespace {

std::wstring UserSidText()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    const BOOL ok = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    LPWSTR sidText = nullptr;
    if (!ok || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sidText)) {
        return {};
    }
    const std::wstring sid = sidText;
    ::LocalFree(sidText);
    return sid;
}

// FNV-1a of XDG_RUNTIME_DIR, as 16 hex digits.
std::wstring ScopeHash()
{
    std::wstring scope(1024, L'\0');
    scope.resize(::GetEnvironmentVariableW(L"XDG_RUNTIME_DIR", &scope[0], 1024));
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : scope) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 1099511628211ull;
    }
    wchar_t text[17];
    std::swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::wstring Hex8(int moduleId)
{
    wchar_t text[9];
    std::swprintf(text, 9, L"%08x", static_cast<unsigned>(moduleId));
    return text;
}

// Everything about an endpoint that another user can work out without being
// us: names after the user's SID (which anyone may look up), the runtime
// directory's hash and the module ID, in the pipe and the object namespaces.
// A squatter makes them all first and holds them.
class NameSquatter {
public:
    explicit NameSquatter(int moduleId)
    {
        const std::wstring sid = UserSidText();
        const std::wstring bases[] = {L"veltrosa-" + sid + L"-" + ScopeHash() + L"-" + Hex8(moduleId),
                                      L"veltrosa-" + sid + L"-" + Hex8(moduleId)};
        for (const std::wstring& base : bases) {
            const std::wstring pipe = L"\\\\.\\pipe\\" + base;
            HANDLE handle = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                               PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
            EXPECT_NE(handle, INVALID_HANDLE_VALUE);
            handles_.push_back(handle);
            for (const wchar_t* space : {L"Local\\", L"Global\\"}) {
                const std::wstring marker = space + base + L"-listener";
                handles_.push_back(::CreateEventW(nullptr, TRUE, FALSE, marker.c_str()));
                EXPECT_NE(handles_.back(), nullptr);
            }
        }
    }
    ~NameSquatter()
    {
        for (HANDLE handle : handles_) {
            if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
                ::CloseHandle(handle);
            }
        }
    }
    NameSquatter(const NameSquatter&) = delete;
    NameSquatter& operator=(const NameSquatter&) = delete;

private:
    std::vector<HANDLE> handles_;
};

class TransportTest : public TestSupport::TransportFixture {
protected:
    std::wstring EndpointFile(int moduleId = kModule) const
    {
        const std::string& base = runtimeDir_.Path();
        return std::wstring(base.begin(), base.end()) + L"\\veltrosa\\endpoint-" + Hex8(moduleId);
    }

    // What the endpoint file holds: the random part of the pipe's name.
    std::string EndpointFileText(int moduleId = kModule) const
    {
        HANDLE file =
            ::CreateFileW(EndpointFile(moduleId).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return "(none)";
        }
        char text[256];
        DWORD got = 0;
        const BOOL ok = ::ReadFile(file, text, sizeof text, &got, nullptr);
        ::CloseHandle(file);
        return ok ? std::string(text, got) : "(unreadable)";
    }

    void WriteEndpointFile(const std::string& text, int moduleId = kModule) const
    {
        HANDLE file = ::CreateFileW(EndpointFile(moduleId).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD wrote = 0;
        EXPECT_TRUE(::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr));
        ::CloseHandle(file);
    }
};

}  // namespace

// Pipes and named objects of every name another user could compute for the
// endpoint, made first and held, keep neither the listener out nor its
// clients away from it.
TEST_F(TransportTest, NamesAnyoneCanComputeKeepNoListenerOut)
{
    NameSquatter squatter(kModule);
    ListenerPtr listener = Listen();
    ASSERT_TRUE(listener);
    StreamPtr client = Connect();
    ASSERT_TRUE(client);
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(Send(*client, "ours", In(5s)), IoStatus::Ok);
    EXPECT_EQ(ReceiveInbound(*listener, *server, 4), "ours");
}

// An endpoint file that names no live pipe (left by a listener that was killed,
// or never written whole) is no endpoint, and the next listener takes it over.
TEST_F(TransportTest, AnEndpointFileThatNamesNoLivePipeIsNoEndpoint)
{
    {
        ListenerPtr first = Listen();  // makes the directory
    }
    const std::string cases[] = {"", "0123456789abcdef0123456789abcdef", "0123456789abcdef",
                                 "not a pipe's name at all!!!!!!!!", "0123456789ABCDEF0123456789ABCDEF"};
    for (const std::string& text : cases) {
        WriteEndpointFile(text);
        ConnectError error = ConnectError::None;
        EXPECT_FALSE(ConnectEndpoint(kModule, In(1s), error)) << text;
        EXPECT_EQ(error, ConnectError::NoEndpoint) << text;
    }
    ListenerPtr listener = Listen();
    EXPECT_NE(EndpointFileText(), cases[1]);
    EXPECT_TRUE(Connect());
}

// A runtime directory that others could plant names in is refused, as on
// POSIX. (Wine keeps a directory's descriptor as its Unix mode: a grant to
// Everyone comes back as write access for Everyone.)
struct UnsafeDirectory {
    const char* name;
    bool (*make)(const std::wstring& path);
};

void PrintTo(const UnsafeDirectory& unsafe, std::ostream* out)
{
    *out << unsafe.name;
}

class UnsafeRuntimeDirectory : public TransportTest, public ::testing::WithParamInterface<UnsafeDirectory> {};

TEST_P(UnsafeRuntimeDirectory, IsRefused)
{
    const std::string& base = runtimeDir_.Path();
    const std::wstring path = std::wstring(base.begin(), base.end()) + L"\\veltrosa";
    ASSERT_TRUE(GetParam().make(path));
    ListenError listenError = ListenError::None;
    EXPECT_FALSE(ListenEndpoint(kModule, listenError));
    EXPECT_EQ(listenError, ListenError::BadDirectory);
    ConnectError connectError = ConnectError::None;
    EXPECT_FALSE(ConnectEndpoint(kModule, In(1s), connectError));
    EXPECT_EQ(connectError, ConnectError::Failed);
}

bool MakeFile(const std::wstring& path)
{
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    return true;
}

bool MakeDirectoryOpenToEveryone(const std::wstring& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::CreateDirectoryW(path.c_str(), nullptr) ||
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    const bool set = ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
                     ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, dacl, nullptr) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return set;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsafeRuntimeDirectory,
                         ::testing::Values(UnsafeDirectory{"AFile", &MakeFile},
                                           UnsafeDirectory{"OpenToEveryone", &MakeDirectoryOpenToEveryone}),
                         [](const ::testing::TestParamInfo<UnsafeDirectory>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(TransportTest, ConnectingWhileEveryInstanceIsTakenTimesOut)
{
    // The listener offers a few instances and makes more only when its thread
    // accepts: with nobody accepting, a later peer waits as for a full backlog.
    ListenerPtr listener = Listen();
    std::vector<StreamPtr> early;
    ConnectError error = ConnectError::None;
    for (int i = 0; i < 64; ++i) {
        StreamPtr stream = ConnectEndpoint(kModule, In(300ms), error);
        if (!stream) {
            break;
        }
        early.push_back(std::move(stream));
    }
    EXPECT_GE(early.size(), 1u);
    EXPECT_LT(early.size(), 64u);
    EXPECT_EQ(error, ConnectError::Timeout);

    const auto start = Clock::now();
    EXPECT_FALSE(ConnectEndpoint(kModule, In(400ms), error));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(error, ConnectError::Timeout);
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 5s);

    // Accepting makes room again.
    for (std::size_t i = 0; i < early.size(); ++i) {
        ASSERT_NE(Accept(*listener), nullptr);
    }
    std::thread acceptor([&] { Accept(*listener); });
    StreamPtr late = ConnectEndpoint(kModule, In(10s), error);
    acceptor.join();
    EXPECT_TRUE(late);
}

TEST_F(TransportTest, TheEndpointFileNamesAFreshRandomPipeThatAdmitsOnlyOurUser)
{
    std::string firstTag;
    {
        ListenerPtr first = Listen();
        firstTag = EndpointFileText();
    }
    ListenerPtr listener = Listen();
    const std::string tag = EndpointFileText();
    ASSERT_EQ(tag.size(), 32u) << tag;
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
    EXPECT_NE(tag, firstTag);  // every listener names a pipe of its own

    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
    ::CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    // The pipe's descriptor admits our user alone (stored by Wine, enforced by
    // Windows); so does the endpoint file's, and the directory is ours.
    const std::wstring path = L"\\\\.\\pipe\\veltrosa-" + std::wstring(tag.begin(), tag.end());
    HANDLE pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 1u);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid));
    ::LocalFree(descriptor);
    ::CloseHandle(pipe);

    const std::string& base = runtimeDir_.Path();
    const std::wstring directory = std::wstring(base.begin(), base.end()) + L"\\veltrosa";
    PSID owner = nullptr;
    descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                      nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(::EqualSid(owner, sid));
    ::LocalFree(descriptor);
}

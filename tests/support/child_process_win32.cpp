// Windows child processes for the tests. The child's standard input is an
// anonymous pipe; its standard output is a named pipe whose reading end we open
// for overlapped I/O, so that ReadLine can wait with a timeout without a thread.
//
// Terminate() is the polite stop: Windows has no SIGTERM, and a console control
// event needs a console, which processes under ctest (and Wine) do not have. It
// closes the child's standard input instead; our tools treat the end of their
// input as the request to shut down cleanly.
#include "child_process.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace TestSupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kKilledExitCode = static_cast<DWORD>(-9);  // as SIGKILL reads on POSIX
constexpr DWORD kChunk = 4096;
constexpr int kStartAttempts = 3;

std::runtime_error SystemFailure(const std::string& what, DWORD error)
{
    return std::runtime_error(what + ": Windows error " + std::to_string(error));
}

std::wstring Widen(const std::string& text)
{
    if (text.empty()) {
        return std::wstring();
    }
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

std::string Narrow(const std::wstring& wide)
{
    if (wide.empty()) {
        return std::string();
    }
    int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], size, nullptr, nullptr);
    return text;
}

// One argument quoted so that CommandLineToArgvW and the C runtime give it back
// unchanged (backslashes only matter before a quote).
void AppendQuoted(std::wstring& line, const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

bool FileExists(const std::wstring& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Tests name their tools as on POSIX ("<dir>/brevane-service"); the file is the .exe.
std::wstring ProgramPath(const std::string& name)
{
    std::wstring path = Widen(name);
    if (!FileExists(path) && FileExists(path + L".exe")) {
        path += L".exe";
    }
    return path;
}

DWORD RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 1000000 ? 1000000 : static_cast<DWORD>(left);
}

void CloseQuietly(HANDLE& handle)
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    handle = nullptr;
}

// Handles meant for one child are inheritable only between their creation and
// the CreateProcess that hands them over; this keeps a child started at the same
// time on another thread from inheriting them too.
std::mutex& InheritMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::atomic<unsigned> pipeCounter{0};

}  // namespace

struct ChildProcess::Impl {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE inWrite = nullptr;  // our end of the child's standard input
    HANDLE outRead = nullptr;  // our end of the child's standard output (overlapped)
    OVERLAPPED readOv{};
    bool readPending = false;
    char chunk[kChunk];
    std::string buffer;
    bool outputEnded = false;

    ~Impl()
    {
        CloseQuietly(inWrite);
        if (process != nullptr) {
            if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(process, kKilledExitCode);
            }
            ::WaitForSingleObject(process, INFINITE);
        }
        if (readPending) {
            ::CancelIoEx(outRead, &readOv);
            DWORD ignored = 0;
            ::GetOverlappedResult(outRead, &readOv, &ignored, TRUE);
        }
        CloseQuietly(outRead);
        CloseQuietly(readOv.hEvent);
        CloseQuietly(process);
    }

    // Takes what a finished read brought; a failed read is the end of the output.
    void FinishRead(BOOL ok, DWORD got)
    {
        readPending = false;
        if (ok || ::GetLastError() == ERROR_MORE_DATA) {
            buffer.append(chunk, got);
        } else {
            outputEnded = true;
        }
    }

    // Starts a read unless one is pending; takes its result when it finished at once.
    void StartRead()
    {
        if (readPending || outputEnded) {
            return;
        }
        DWORD got = 0;
        if (::ReadFile(outRead, chunk, kChunk, &got, &readOv)) {
            FinishRead(::GetOverlappedResult(outRead, &readOv, &got, FALSE), got);
            return;
        }
        if (::GetLastError() == ERROR_IO_PENDING) {
            readPending = true;
            return;
        }
        outputEnded = true;
    }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Input input) : impl_(std::make_unique<Impl>())
{
    if (argv.empty()) {
        throw std::runtime_error("ChildProcess needs a program");
    }
    const std::wstring program = ProgramPath(argv[0]);
    std::wstring commandLine;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) {
            commandLine += L' ';
        }
        AppendQuoted(commandLine, i == 0 ? program : Widen(argv[i]));
    }

    impl_->readOv.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (impl_->readOv.hEvent == nullptr) {
        throw SystemFailure("CreateEvent", ::GetLastError());
    }

    std::lock_guard<std::mutex> lock(InheritMutex());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

    HANDLE childIn = nullptr;
    if (!::CreatePipe(&childIn, &impl_->inWrite, &inheritable, 0)) {
        throw SystemFailure("CreatePipe", ::GetLastError());
    }
    ::SetHandleInformation(impl_->inWrite, HANDLE_FLAG_INHERIT, 0);
    if (input == Input::NullDevice) {
        CloseQuietly(childIn);
        CloseQuietly(impl_->inWrite);
        childIn = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                nullptr);
        if (childIn == INVALID_HANDLE_VALUE) {
            throw SystemFailure("open NUL", ::GetLastError());
        }
    }

    const std::wstring pipeName = L"\\\\.\\pipe\\veltrosa-test-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(pipeCounter.fetch_add(1));
    impl_->outRead = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                        kChunk, kChunk, 0, nullptr);
    if (impl_->outRead == INVALID_HANDLE_VALUE) {
        impl_->outRead = nullptr;
        DWORD error = ::GetLastError();
        CloseQuietly(childIn);
        throw SystemFailure("CreateNamedPipe", error);
    }
    HANDLE childOut = ::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (childOut == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        CloseQuietly(childIn);
        throw SystemFailure("open the output pipe", error);
    }

    HANDLE childErr = nullptr;
    HANDLE ownErr = ::GetStdHandle(STD_ERROR_HANDLE);
    if (ownErr == nullptr || ownErr == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), ownErr, ::GetCurrentProcess(), &childErr, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        childErr = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childErr;

    // Wine now and then loses a new process during its start under load and
    // reports ERROR_INTERNAL_ERROR (seen starting hosts beside a busy test run).
    // Only that error is tried again; a missing program fails at once.
    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        std::wstring mutableLine = commandLine;
        started = ::CreateProcessW(program.c_str(), &mutableLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
        error = started ? ERROR_SUCCESS : ::GetLastError();
        if (started || error != ERROR_INTERNAL_ERROR) {
            break;
        }
        ::Sleep(50);
    }
    CloseQuietly(childIn);
    CloseQuietly(childOut);
    CloseQuietly(childErr);
    if (!started) {
        throw SystemFailure("cannot start " + argv[0], error);
    }
    ::CloseHandle(info.hThread);
    impl_->process = info.hProcess;
    impl_->pid = info.dwProcessId;
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::Write(const std::string& text)
{
    if (impl_->inWrite == nullptr) {
        return false;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD wrote = 0;
        DWORD part = left > 65536 ? 65536 : static_cast<DWORD>(left);
        if (!::WriteFile(impl_->inWrite, data, part, &wrote, nullptr)) {
            return false;  // e.g. ERROR_NO_DATA: the child closed its input
        }
        data += wrote;
        left -= wrote;
    }
    return true;
}

void ChildProcess::CloseInput()
{
    CloseQuietly(impl_->inWrite);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t end = impl_->buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = impl_->buffer.substr(0, end);
            impl_->buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (impl_->outputEnded) {
            // A last line without its line end still counts as a line.
            if (!impl_->buffer.empty()) {
                std::string line;
                line.swap(impl_->buffer);
                return line;
            }
            return std::nullopt;
        }
        impl_->StartRead();
        if (!impl_->readPending) {
            continue;
        }
        // On a timeout the read stays pending; the next call goes on waiting for it.
        if (::WaitForSingleObject(impl_->readOv.hEvent, RemainingMs(deadline)) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD got = 0;
        BOOL ok = ::GetOverlappedResult(impl_->outRead, &impl_->readOv, &got, FALSE);
        impl_->FinishRead(ok, got);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    DWORD limit = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
    if (::WaitForSingleObject(impl_->process, limit) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(impl_->process, &code)) {
        return -1;
    }
    // Crashes end with an NTSTATUS such as 0xC0000005, negative as an int.
    return static_cast<int>(code);
}

void ChildProcess::Kill()
{
    if (::WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(impl_->process, kKilledExitCode);
    }
}

void ChildProcess::Terminate()
{
    CloseInput();
}

int ChildProcess::Pid() const
{
    return static_cast<int>(impl_->pid);
}

std::string ExecutableDir()
{
    std::wstring path(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        throw std::runtime_error("cannot find the running executable");
    }
    path.resize(n);
    std::size_t slash = path.find_last_of(L"\\/");
    return Narrow(slash == std::wstring::npos ? path : path.substr(0, slash));
}

}  // namespace TestSupport

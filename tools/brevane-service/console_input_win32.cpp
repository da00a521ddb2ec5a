#include "console_input.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <thread>
#include <windows.h>

namespace BrevaneService {
namespace {

enum class InputKind {
    None,      // not read
    Stream,    // read; its end stops the service
    Contents,  // read to its end; the service then runs on
};

// Shared by the reader thread, the console control handler and next(). It is
// never freed: the reader thread may still block in ReadFile at process exit.
struct InputState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool ended = false;
    bool stopRequested = false;
    InputKind kind = InputKind::None;
    HANDLE stoppedEvent = nullptr;  // set once the service has stopped
};

InputState* State()
{
    static InputState* shared = new InputState;
    return shared;
}

void RequestStopOf(InputState* s)
{
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopRequested = true;
    }
    s->changed.notify_all();
}

// How long a console close, logoff or shutdown waits for the service to stop
// cleanly; the system ends the process soon after the handler returns (and
// after about 5 s in any case).
constexpr DWORD kCloseGraceMs = 4000;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    InputState* s = State();
    RequestStopOf(s);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        if (s->stoppedEvent != nullptr) {
            WaitForSingleObject(s->stoppedEvent, kCloseGraceMs);
        }
    }
    return TRUE;
}

InputKind ClassifyInput(bool readInput)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!readInput || input == nullptr || input == INVALID_HANDLE_VALUE) {
        return InputKind::None;
    }
    switch (GetFileType(input)) {
    case FILE_TYPE_PIPE:
        return InputKind::Stream;
    case FILE_TYPE_CHAR: {
        DWORD mode = 0;
        // A console is read; another character device (NUL) holds nothing.
        return GetConsoleMode(input, &mode) ? InputKind::Stream : InputKind::Contents;
    }
    case FILE_TYPE_DISK:
        return InputKind::Contents;
    default:
        return InputKind::None;
    }
}

// A blocking ReadFile cannot be woken portably under Wine, so a thread of its
// own reads standard input and next() waits for it or for a stop request.
void ReadLines(InputState* s)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char chunk[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr) || got == 0) {
            break;
        }
        // Only the new bytes are searched: a long line that comes in 4 KiB at a
        // time must not be scanned again from its start each time.
        std::size_t from = pending.size();
        pending.append(chunk, got);
        std::size_t end;
        while ((end = pending.find('\n', from)) != std::string::npos) {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            from = 0;
            s->changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!pending.empty()) {
        s->lines.push_back(pending);
    }
    s->ended = true;
    s->changed.notify_all();
}

}  // namespace

struct ConsoleInput::Impl {};

ConsoleInput::ConsoleInput(bool readInput) : impl_(std::make_unique<Impl>())
{
    // Lines end in a bare line feed on both platforms.
    _setmode(_fileno(stdout), _O_BINARY);
    InputState* s = State();
    s->kind = ClassifyInput(readInput);
    s->ended = s->kind == InputKind::None;
    s->stoppedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    if (s->kind != InputKind::None) {
        std::thread(ReadLines, s).detach();
    }
}

ConsoleInput::~ConsoleInput()
{
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    Stopped();
}

void ConsoleInput::RequestStop() noexcept
{
    RequestStopOf(State());
}

void ConsoleInput::Stopped() noexcept
{
    if (State()->stoppedEvent != nullptr) {
        SetEvent(State()->stoppedEvent);
    }
}

ConsoleInput::Event ConsoleInput::Next(std::string& line)
{
    InputState* s = State();
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait(
        lock, [s] { return s->stopRequested || !s->lines.empty() || (s->ended && s->kind == InputKind::Stream); });
    if (s->stopRequested) {
        return Event::Stop;
    }
    if (!s->lines.empty()) {
        line = std::move(s->lines.front());
        s->lines.pop_front();
        return Event::Line;
    }
    return Event::End;
}

}  // namespace BrevaneService

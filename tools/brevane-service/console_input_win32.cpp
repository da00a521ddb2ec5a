#include "console_input.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <thread>
#include <windows.h>

namespace brevane {
namespace {

// Shared by the reader thread, the console control handler and next(). It is
// never freed: the reader thread may still block in ReadFile at process exit.
struct InputState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool ended = false;
    bool stopRequested = false;
};

InputState* state()
{
    static InputState* shared = new InputState;
    return shared;
}

BOOL WINAPI onConsoleControl(DWORD)
{
    InputState* s = state();
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopRequested = true;
    }
    s->changed.notify_all();
    return TRUE;
}

// A blocking ReadFile cannot be woken portably under Wine, so a thread of its
// own reads standard input and next() waits for it or for a stop request.
void readInput(InputState* s)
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

ConsoleInput::ConsoleInput() : impl_(std::make_unique<Impl>())
{
    // Lines end in a bare line feed on both platforms.
    _setmode(_fileno(stdout), _O_BINARY);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    std::thread(readInput, state()).detach();
}

ConsoleInput::~ConsoleInput()
{
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
}

ConsoleInput::Event ConsoleInput::next(std::string& line)
{
    InputState* s = state();
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait(lock, [s] { return s->stopRequested || !s->lines.empty() || s->ended; });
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

}  // namespace brevane

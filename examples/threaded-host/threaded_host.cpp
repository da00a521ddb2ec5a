// threaded-host: posts from several threads at once, and unregisters from
// inside the message callback.
//
//   threaded-host NAME [THREADS [POSTS]]
//
// Registers as NAME, starts THREADS threads (default 4) that each post POSTS
// numbered texts (default 100) through the same library, prints "posted N"
// when all are written, then waits (at most 60 s) for one text from the
// service. The message callback prints it and calls Brevane_UnRegister from
// inside itself, on the library's delivery thread. Exit status 0 when every
// post was written and the unregistration from the callback took effect.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeltrosaSDK.h"

namespace {

std::mutex outputMutex;  // one whole line at a time on standard output

// What the message callback tells main.
std::mutex stateMutex;
std::condition_variable stateChanged;
bool unregisteredFromCallback = false;

void Print(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The callbacks are C functions called by the library: nothing may be thrown
// out of them, so each catches everything it could raise.
//
// Log lines come from every thread, and the last ones at unload, after main
// has returned: the line is formatted on the stack and written with one call,
// so it needs no lock of ours (objects of this program may be gone by then).
extern "C" void OnLog(int level, const char* tag, const char* format, ...)
{
    char text[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[600];
    std::snprintf(line, sizeof line, "log %d %s %s\n", level, tag, text);
    std::fputs(line, stderr);
}

extern "C" void OnText(char* data, int len)
{
    try {
        Print("received: " + std::string(data, static_cast<std::size_t>(len)));
        // Allowed from inside the callback: the library stops taking texts, and
        // its client ends once this callback has returned. Texts that were
        // still on the way are not delivered any more.
        Brevane_UnRegister();
        {
            const std::lock_guard<std::mutex> lock(stateMutex);
            unregisteredFromCallback = true;
        }
        stateChanged.notify_all();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "threaded-host: in the message callback: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "threaded-host: in the message callback: unknown exception\n");
    }
}

// One poster: `posts` texts "NAME thread T post N". Brevane_SendMsg may be
// called from any number of threads at once; each call is one whole text.
int PostFromThread(const std::string& name, int thread, int posts)
{
    int failures = 0;
    for (int post = 1; post <= posts; ++post) {
        const std::string text = name + " thread " + std::to_string(thread) + " post " + std::to_string(post);
        const int result = Brevane_SendMsg(text.data(), static_cast<int>(text.size()));
        if (result != BREVANE_OK) {
            // BREVANE_ERR_IPC: the service is gone or not taking bytes; the
            // text is lost. (BREVANE_ERR_PARAM cannot come from a valid string.)
            ++failures;
        }
    }
    return failures;
}

int Positive(const char* text, int fallback)
{
    if (text == nullptr) {
        return fallback;
    }
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: threaded-host NAME [THREADS [POSTS]]\n");
        return 2;
    }
    const std::string name = argv[1];
    const int threads = Positive(argc > 2 ? argv[2] : nullptr, 4);
    const int posts = Positive(argc > 3 ? argv[3] : nullptr, 100);

    Brevane_Log_Register(OnLog);  // BREVANE_ERR_PARAM only for NULL
    int result = Brevane_Init();
    if (result != BREVANE_OK) {
        std::fprintf(stderr, "threaded-host: Brevane_Init returned %d\n", result);
        return 1;
    }
    result = Brevane_Register(name.data(), static_cast<int>(name.size()), OnText);
    if (result != BREVANE_OK) {
        std::fprintf(stderr, "threaded-host: Brevane_Register returned %d\n", result);
        Brevane_UnRegister();
        return 1;
    }
    Print("registered as " + name);

    std::vector<int> failures(static_cast<std::size_t>(threads), 0);
    {
        std::vector<std::thread> posters;
        for (int thread = 0; thread < threads; ++thread) {
            posters.emplace_back([&, thread] {
                failures[static_cast<std::size_t>(thread)] = PostFromThread(name, thread, posts);
            });
        }
        for (std::thread& poster : posters) {
            poster.join();
        }
    }
    int failed = 0;
    for (int count : failures) {
        failed += count;
    }
    Print("posted " + std::to_string(threads * posts - failed) + " of " + std::to_string(threads * posts));

    // Meanwhile texts may arrive: the first one makes the callback unregister.
    bool unregistered = false;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        unregistered = stateChanged.wait_for(lock, std::chrono::seconds(60), [] { return unregisteredFromCallback; });
    }
    if (!unregistered) {
        std::fprintf(stderr, "threaded-host: no text from the service within 60 s\n");
        Brevane_UnRegister();
        return 1;
    }
    // The client is gone: a post now fails at once, and a second
    // Brevane_UnRegister does nothing.
    const int after = Brevane_SendMsg("late", 4);
    Brevane_UnRegister();
    if (after != BREVANE_ERR_IPC) {
        std::fprintf(stderr, "threaded-host: a post after the unregistration returned %d\n", after);
        return 1;
    }
    Print("unregistered from the callback");
    return failed == 0 ? 0 : 1;
}

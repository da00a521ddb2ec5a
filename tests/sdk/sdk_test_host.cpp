// A host process for the end-to-end tests: it loads libVeltrosaSDK.so with
// dlopen (path in argv[1]) and follows one command per line on standard input.
//
//   load | unload | log | init | register HEX | send HEX | unregister | version
//   unregister-in-callback 0|1 | linger-in-callback MS | fork | fork-pool PATH | exit
//   init-on-thread
//   exit-on-log TEXT | fork-exit
//
// It prints one line per event, flushed: "result CMD CODE", "log LEVEL TAG TEXT"
// (the line formatted as a host would), "text HEX" for each text received,
// "unregistered in callback" (after which the callback stays MS milliseconds
// longer when told to linger), "version TEXT", "unloaded 0|1" (whether dlclose
// really unmapped the library). "fork" runs a child that checks it cannot use
// the parent's client, then claims a slot of its own and gives it back; its
// result is the child's exit status (0 when every check held). "fork-pool"
// runs a child that checks it kept no descriptor on the pool file at PATH and
// that its own Init adds a slot to the word there and its UnRegister takes
// it away again (the parent holding slot 0). "exit-on-log"
// makes the log callback call exit(3) on the first line that starts with TEXT.
// "fork-exit" (loaded or not) forks a child that exits at once with status 0;
// its result is that status, -1 when the child died otherwise.
//
// What the log callback does on the lines that start with TEXT (one rule at a
// time, "on-log none" clears it): "on-log throw TEXT" throws on each;
// "on-log sleep MS TEXT" sleeps MS on the first; "on-log block TEXT" prints
// "blocked" on the first and waits there for "release-log"; "on-log send TEXT"
// calls Brevane_SendMsg("inner") from each. "thread CMD" runs CMD on a new
// thread (its result line comes when it is done), "timed CMD" runs CMD and then
// prints "elapsed MS". "flood N SIZE" starts N threads that post texts of SIZE
// bytes until "flood-stop" (its result: the posts that returned OK).
// "throw-in-callback 1" makes the message callback throw once it has printed
// the text.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <stdexcept>
#include <thread>
#include <vector>

#include "VeltrosaSDK.h"
#include "hex_text.h"
#include "loaded_sdk.h"
#if !defined(_WIN32)
#include "child_exit.h"
#include "open_descriptors.h"
#endif

namespace {

E2E::LoadedSdk sdk;
std::string libraryPath;
std::mutex outputMutex;
std::atomic<bool> unregisterInCallback{false};
std::atomic<bool> throwInCallback{false};
std::atomic<int> lingerMs{0};
std::string exitOnLog;  // set before the calls whose lines are looked at

// What the log callback does on the lines that start with onLogText.
enum class OnLog { None, Throw, Sleep, Block, Send };
std::atomic<OnLog> onLog{OnLog::None};
std::string onLogText;  // set before the calls whose lines are looked at
std::atomic<int> onLogSleepMs{0};
std::atomic<bool> onLogFired{false};
std::atomic<bool> logReleased{false};

std::atomic<bool> flooding{false};
std::atomic<long> floodPosts{0};
std::vector<std::thread> flooders;
// Set in a forked child: another thread may have held outputMutex at the fork.
std::atomic<bool> quietChild{false};

void Emit(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

extern "C" void HostLog(int level, const char* tag, const char* format, ...)
{
    if (quietChild) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Emit("log " + std::to_string(level) + " " + tag + " " + text);
    if (!exitOnLog.empty() && std::string(text).rfind(exitOnLog, 0) == 0) {
        std::exit(3);  // the library's teardown runs from inside its own line
    }
    const OnLog rule = onLog.load();
    if (rule == OnLog::None || std::string(text).rfind(onLogText, 0) != 0) {
        return;
    }
    const bool first = !onLogFired.exchange(true);
    switch (rule) {
    case OnLog::Throw:
        throw std::runtime_error("thrown by the host's log callback");
    case OnLog::Sleep:
        if (first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(onLogSleepMs.load()));
        }
        break;
    case OnLog::Block:
        if (first) {
            Emit("blocked");
            while (!logReleased) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        break;
    case OnLog::Send:
        Emit("inner result " + std::to_string(sdk.sendMsg("inner", 5)));
        break;
    case OnLog::None:
        break;
    }
}

extern "C" void HostReceive(char* data, int len)
{
    const std::string hex = TestSupport::ToHex(data, static_cast<std::size_t>(len < 0 ? 0 : len));
    Emit("text " + hex + (data[len] == '\0' ? "" : " unterminated"));
    if (unregisterInCallback) {
        sdk.unregister();
        Emit("unregistered in callback");
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs.load()));
    }
    if (throwInCallback) {
        throw std::runtime_error("thrown by the host's message callback");
    }
}

bool Load()
{
    std::string error;
    if (!sdk.Load(libraryPath, error)) {
        std::fprintf(stderr, "sdk_test_host: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool Unload()
{
    return sdk.Unload(libraryPath);
}

#if defined(_WIN32)
int ForkAndExit()
{
    return -1;
}
#else
int ForkAndExit()
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        TestSupport::ExitChild(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
#endif

#if defined(_WIN32)
int ForkedChildChecks()
{
    return -1;  // Windows processes do not fork
}

int ForkedChildPoolChecks(const std::string&)
{
    return -1;
}
#else
// Runs checks in a forked child, quiet; its exit status (their failure bits), -1 when none.
int InForkedChild(const std::function<int()>& checks)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        quietChild = true;
        TestSupport::ExitChild(checks());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int ForkedChildChecks()
{
    return InForkedChild([] {
        int failures = 0;
        failures |= sdk.registerHost("kid", 3, HostReceive) == BREVANE_ERR_NO_MODULE ? 0 : 1;
        failures |= sdk.sendMsg("kid", 3) == BREVANE_ERR_IPC ? 0 : 2;
        sdk.unregister();  // nothing to undo: the client is the parent's
        // A thread of the child's own, which glibc gives the id of one of the
        // parent's threads: Init must not detach it.
        std::thread own([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        failures |= sdk.init() == BREVANE_OK ? 0 : 4;
        failures |= sdk.sendMsg("from the child", 14) == BREVANE_OK ? 0 : 8;
        sdk.unregister();
        try {
            own.join();
        } catch (const std::system_error&) {
            failures |= 16;
        }
        return failures;
    });
}

std::uint64_t PoolWordAt(const std::string& path)
{
    std::uint64_t word = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::pread(fd, &word, sizeof word, 0);
        ::close(fd);
    }
    return word;
}

int ForkedChildPoolChecks(const std::string& poolPath)
{
    return InForkedChild([&poolPath] {
        int failures = TestSupport::DescriptorsOn(poolPath) == 0 ? 0 : 1;
        failures |= sdk.init() == BREVANE_OK ? 0 : 2;
        failures |= PoolWordAt(poolPath) == 0x3 ? 0 : 4;
        sdk.unregister();
        failures |= PoolWordAt(poolPath) == 0x1 ? 0 : 8;
        return failures;
    });
}
#endif

}  // namespace

namespace {

void Dispatch(const std::string& line)
{
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "load") {
        Emit("result load " + std::string(Load() ? "0" : "1"));
    } else if (command == "unload") {
        Emit("unloaded " + std::string(Unload() ? "1" : "0"));
    } else if (command == "fork-exit") {
        Emit("result fork-exit " + std::to_string(ForkAndExit()));
    } else if (sdk.handle == nullptr) {
        Emit("error not loaded");
    } else if (command == "log") {
        Emit("result log " + std::to_string(sdk.logRegister(HostLog)));
    } else if (command == "init") {
        Emit("result init " + std::to_string(sdk.init()));
    } else if (command == "init-on-thread") {
        // On a thread that ends right after, as a host's start-up thread may.
        int result = 0;
        std::thread([&result] { result = sdk.init(); }).join();
        Emit("result init-on-thread " + std::to_string(result));
    } else if (command == "register") {
        const std::string name = TestSupport::FromHex(argument);
        Emit("result register " + std::to_string(sdk.registerHost(name.data(), static_cast<int>(name.size()), HostReceive)));
    } else if (command == "send") {
        const std::string text = TestSupport::FromHex(argument);
        Emit("result send " + std::to_string(sdk.sendMsg(text.data(), static_cast<int>(text.size()))));
    } else if (command == "unregister") {
        sdk.unregister();
        Emit("result unregister 0");
    } else if (command == "unregister-in-callback") {
        unregisterInCallback = argument == "1";
        Emit("result unregister-in-callback 0");
    } else if (command == "throw-in-callback") {
        throwInCallback = argument == "1";
        Emit("result throw-in-callback 0");
    } else if (command == "linger-in-callback") {
        lingerMs = std::atoi(argument.c_str());
        Emit("result linger-in-callback 0");
    } else if (command == "fork") {
        Emit("result fork " + std::to_string(ForkedChildChecks()));
    } else if (command == "exit-on-log") {
        exitOnLog = argument;
        Emit("result exit-on-log 0");
    } else if (command == "fork-pool") {
        Emit("result fork-pool " + std::to_string(ForkedChildPoolChecks(argument)));
    } else if (command == "version") {
        Emit(std::string("version ") + sdk.version());
    } else if (command == "on-log") {
        const std::size_t gap = argument.find(' ');
        const std::string mode = argument.substr(0, gap);
        std::string rest = gap == std::string::npos ? std::string() : argument.substr(gap + 1);
        OnLog rule = OnLog::None;
        if (mode == "throw") {
            rule = OnLog::Throw;
        } else if (mode == "sleep") {
            const std::size_t after = rest.find(' ');
            onLogSleepMs = std::atoi(rest.substr(0, after).c_str());
            rest = after == std::string::npos ? std::string() : rest.substr(after + 1);
            rule = OnLog::Sleep;
        } else if (mode == "block") {
            rule = OnLog::Block;
        } else if (mode == "send") {
            rule = OnLog::Send;
        }
        onLog = OnLog::None;
        onLogText = rest;
        onLogFired = false;
        logReleased = false;
        onLog = rule;
        Emit("result on-log 0");
    } else if (command == "release-log") {
        logReleased = true;
        Emit("result release-log 0");
    } else if (command == "thread") {
        std::thread([argument] { Dispatch(argument); }).detach();
    } else if (command == "timed") {
        const auto start = std::chrono::steady_clock::now();
        Dispatch(argument);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        Emit("elapsed " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    } else if (command == "flood") {
        const std::size_t gap = argument.find(' ');
        const int threads = std::atoi(argument.substr(0, gap).c_str());
        const std::string text(static_cast<std::size_t>(std::atol(argument.substr(gap + 1).c_str())), 'f');
        flooding = true;
        for (int i = 0; i < threads; ++i) {
            flooders.emplace_back([text] {
                while (flooding) {
                    if (sdk.sendMsg(text.data(), static_cast<int>(text.size())) == BREVANE_OK) {
                        ++floodPosts;
                    }
                }
            });
        }
        Emit("result flood 0");
    } else if (command == "flood-stop") {
        flooding = false;
        for (std::thread& flooder : flooders) {
            flooder.join();
        }
        flooders.clear();
        Emit("result flood-stop " + std::to_string(floodPosts.load()));
    } else if (command == "exit") {
        Emit("result exit 0");
        std::exit(0);  // the library's teardown runs at exit
    } else {
        Emit("error unknown command");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sdk_test_host LIBRARY\n");
        return 2;
    }
    libraryPath = argv[1];
    std::string line;
    while (std::getline(std::cin, line)) {
        Dispatch(line);
    }
    return 0;
}

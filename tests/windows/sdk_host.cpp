// A Windows host that loads VeltrosaSDK.dll at run time and drives it from
// commands on standard input, one per line, for the unload tests:
//   load | log | init | register NAME | send TEXT | unregister | version
//   slow-callback MS    the message callback sleeps MS before it returns
//   unregister-in-callback   the message callback calls Brevane_UnRegister
//   free-inside-unregister   FreeLibrary once a Brevane_UnRegister from inside
//                       the message callback has posted its disconnect, while
//                       that call still runs (it waits in its next log line)
//   hold-loader-inside-unregister   likewise, but takes the loader lock and
//                       holds it until that Brevane_UnRegister returns (10 s
//                       at most)
//   mapped              whether VeltrosaSDK.dll is mapped, after up to 5 s
//   free                FreeLibrary; prints how long it took and whether the
//                       DLL is still mapped
//   work                runs threads and allocations for a while
//   exit N | exitprocess N | crash
// Every output line is written straight to the standard output handle, so that
// lines logged while the process exits are not lost in a stdio buffer.
#include "VeltrosaSDK.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

HMODULE library = nullptr;
std::atomic<int> callbackSleepMs{0};
std::atomic<bool> unregisterInCallback{false};
void (*unregisterEntry)() = nullptr;
std::atomic<bool> holdAfterDisconnect{false};
HANDLE disconnectPosted = nullptr;
HANDLE unregistered = nullptr;

// ntdll's loader lock, as a DllMain of the host holds it.
using LockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);

void Emit(const std::string& line)
{
    const std::string text = line + "\n";
    DWORD wrote = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

void LogLine(int level, const char* tag, const char* format, ...)
{
    char formatted[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    Emit("LOG " + std::to_string(level) + " " + tag + " " + formatted);
    if (holdAfterDisconnect.load() && std::strcmp(formatted, "Post DISCONNECT IPC.") == 0) {
        holdAfterDisconnect = false;
        ::SetEvent(disconnectPosted);
        ::Sleep(500);  // FreeLibrary meanwhile takes the loader lock and waits for this call
    }
}

void Receive(char* data, int len)
{
    Emit("ENTER " + std::string(data, static_cast<std::size_t>(len)));
    if (const int ms = callbackSleepMs.load()) {
        ::Sleep(static_cast<DWORD>(ms));
    }
    if (unregisterInCallback.load() && unregisterEntry != nullptr) {
        unregisterEntry();
        Emit("UNREGISTERED-IN-CALLBACK");
        if (unregistered != nullptr) {
            ::SetEvent(unregistered);
        }
    }
    Emit("LEAVE");
}

template <typename Function>
Function Entry(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

std::wstring LibraryPath()
{
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, n);
    return text.substr(0, text.find_last_of(L"\\/") + 1) + L"VeltrosaSDK.dll";
}

void Work()
{
    // Threads starting and ending and the heap in use: a thread left running
    // in unmapped code, or a corrupted heap, shows up here.
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([] {
                std::vector<std::string> garbage;
                for (int j = 0; j < 1000; ++j) {
                    garbage.emplace_back(100, 'x');
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ::Sleep(50);
    }
    Emit("ALIVE");
}

int Crash()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}

}  // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);

        if (command == "load") {
            library = ::LoadLibraryW(LibraryPath().c_str());
            Emit(library != nullptr ? "LOADED" : "LOAD-FAILED " + std::to_string(::GetLastError()));
        } else if (command == "log") {
            auto logRegister = Entry<decltype(&Brevane_Log_Register)>("Brevane_Log_Register");
            Emit("LOG_REGISTER " + std::to_string(logRegister(&LogLine)));
        } else if (command == "init") {
            Emit("INIT " + std::to_string(Entry<decltype(&Brevane_Init)>("Brevane_Init")()));
        } else if (command == "register") {
            auto registerHost = Entry<decltype(&Brevane_Register)>("Brevane_Register");
            Emit("REGISTER " +
                 std::to_string(registerHost(argument.data(), static_cast<int>(argument.size()), &Receive)));
        } else if (command == "send") {
            auto send = Entry<decltype(&Brevane_SendMsg)>("Brevane_SendMsg");
            Emit("SEND " + std::to_string(send(argument.data(), static_cast<int>(argument.size()))));
        } else if (command == "unregister") {
            Entry<decltype(&Brevane_UnRegister)>("Brevane_UnRegister")();
            Emit("UNREGISTERED");
        } else if (command == "version") {
            Emit(std::string("VERSION ") + Entry<decltype(&Brevane_Version)>("Brevane_Version")());
        } else if (command == "slow-callback") {
            callbackSleepMs = std::atoi(argument.c_str());
            Emit("SLOW");
        } else if (command == "unregister-in-callback") {
            unregisterEntry = Entry<decltype(&Brevane_UnRegister)>("Brevane_UnRegister");
            unregisterInCallback = true;
            Emit("UNREGISTER-IN-CALLBACK");
        } else if (command == "free-inside-unregister") {
            disconnectPosted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            holdAfterDisconnect = true;
            Emit("ARMED");
            if (::WaitForSingleObject(disconnectPosted, 30000) != WAIT_OBJECT_0) {
                Emit("NO-DISCONNECT");
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            const BOOL freed = ::FreeLibrary(library);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            library = nullptr;
            Emit("FREED ok=" + std::to_string(freed ? 1 : 0) + " ms=" + std::to_string(ms));
        } else if (command == "hold-loader-inside-unregister") {
            disconnectPosted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            unregistered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
            const auto lockLoader = reinterpret_cast<LockLoaderLock>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "LdrLockLoaderLock")));
            const auto unlockLoader = reinterpret_cast<UnlockLoaderLock>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
            holdAfterDisconnect = true;
            Emit("ARMED");
            if (::WaitForSingleObject(disconnectPosted, 30000) != WAIT_OBJECT_0) {
                Emit("NO-DISCONNECT");
                continue;
            }
            ULONG disposition = 0;
            ULONG_PTR cookie = 0;
            lockLoader(0, &disposition, &cookie);
            const bool returned = ::WaitForSingleObject(unregistered, 10000) == WAIT_OBJECT_0;
            unlockLoader(0, cookie);
            Emit(returned ? "LOADER released-after-unregister" : "LOADER released-after-10s");
        } else if (command == "mapped") {
            // A library thread that still holds the DLL lets it go when it ends.
            bool mapped = true;
            for (int i = 0; i < 500 && mapped; ++i) {
                mapped = ::GetModuleHandleW(L"VeltrosaSDK.dll") != nullptr;
                if (mapped) {
                    ::Sleep(10);
                }
            }
            Emit("MAPPED " + std::to_string(mapped ? 1 : 0));
        } else if (command == "free") {
            const auto start = std::chrono::steady_clock::now();
            const BOOL freed = ::FreeLibrary(library);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            library = nullptr;
            const bool mapped = ::GetModuleHandleW(L"VeltrosaSDK.dll") != nullptr;
            Emit("FREED ok=" + std::to_string(freed ? 1 : 0) + " ms=" + std::to_string(ms) +
                 " mapped=" + std::to_string(mapped ? 1 : 0));
        } else if (command == "work") {
            Work();
        } else if (command == "exit") {
            return std::atoi(argument.c_str());
        } else if (command == "exitprocess") {
            ::ExitProcess(static_cast<UINT>(std::atoi(argument.c_str())));
        } else if (command == "crash") {
            return Crash();
        } else {
            Emit("UNKNOWN " + command);
        }
    }
    return 0;
}

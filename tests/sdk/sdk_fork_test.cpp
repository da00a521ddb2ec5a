// A child forked while its parent's threads are inside the library (one in a
// handshake with a silent service, one posting) starts threads of its own,
// calls Brevane_Init as a forked host must, and then works against the service:
// it registers, posts and receives.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "VeltrosaSDK.h"
#include "child_exit.h"
#include "e2e_support.h"
#include "loaded_sdk.h"
#include "scoped_runtime_dir.h"

using namespace E2E;

namespace {

LoadedSdk sdk;
std::atomic<bool> childReceived{false};

extern "C" void IgnoreParentText(char*, int) {}

extern "C" void ChildReceive(char* data, int len)
{
    if (std::string(data, static_cast<std::size_t>(len)) == "to the child") {
        childReceived = true;
    }
}

// One byte from fd, waiting at most timeout; -1 when none comes.
int ReadByte(int fd, std::chrono::milliseconds timeout)
{
    pollfd ready{fd, POLLIN, 0};
    unsigned char byte = 0;
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1 || ::read(fd, &byte, 1) != 1) {
        return -1;
    }
    return byte;
}

void WriteByte(int fd, int value)
{
    const auto byte = static_cast<unsigned char>(value);
    (void)!::write(fd, &byte, 1);
}

// The child's side; its exit status tells which step failed (0: none).
[[noreturn]] void RunChild(int fromParent, int toParent)
{
    ::alarm(100);  // a hang ends the child instead of the test run
    std::atomic<bool> helperRan{false};
    std::thread helper([&helperRan] { helperRan = true; });
    const int init = sdk.init();
    helper.join();
    WriteByte(toParent, init == BREVANE_OK && helperRan ? 0 : 1);
    if (init != BREVANE_OK || ReadByte(fromParent, std::chrono::seconds(40)) != 0) {
        TestSupport::ExitChild(1);
    }
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    workers.emplace_back([&failures] {
        if (sdk.registerHost("child", 5, ChildReceive) != BREVANE_OK) {
            failures |= 2;
        }
    });
    workers.emplace_back([&failures] {
        if (sdk.sendMsg("from the child", 14) != BREVANE_OK) {
            failures |= 4;
        }
    });
    for (auto& worker : workers) {
        worker.join();
    }
    WriteByte(toParent, failures.load());
    for (int i = 0; i < 3000 && !childReceived; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int code = failures.load() | (childReceived ? 0 : 8);
    sdk.unregister();
    TestSupport::ExitChild(code);
}

TEST(SdkFork, ChildOfABusyParentInitsRegistersPostsAndReceives)
{
#if defined(__SANITIZE_THREAD__)
    // The library leaves the parent's thread objects in the child as they are,
    // and glibc gives their ids to the child's new threads; ThreadSanitizer's
    // runtime still counts those ids as live threads and aborts.
    GTEST_SKIP() << "ThreadSanitizer aborts when a forked child's new thread reuses the id of one its parent had";
#endif
    TestSupport::ScopedRuntimeDir runtimeDir;
    Service service;
    ASSERT_TRUE(service.Command("answer none"));
    std::string error;
    ASSERT_TRUE(sdk.Load(SdkLibraryPath(), error)) << error;
    ASSERT_EQ(sdk.init(), BREVANE_OK);  // slot 0: the child's own Init takes slot 1

    // Joined on every way out of the test: a failed assertion must not leave
    // a joinable std::thread to be destroyed (std::terminate).
    struct BusyThread {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~BusyThread() { Stop(); }
        void Stop()
        {
            stop = true;
            if (thread.joinable()) {
                thread.join();
            }
        }
    };
    BusyThread handshaking, posting;
    handshaking.thread = std::thread([&stop = handshaking.stop] {
        while (!stop) {
            (void)sdk.registerHost("parent", 6, IgnoreParentText);  // waits out the wait limit each time
        }
    });
    posting.thread = std::thread([&stop = posting.stop] {
        while (!stop) {
            (void)sdk.sendMsg("parent", 6);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    int down[2], up[2];
    ASSERT_EQ(::pipe(down), 0);
    ASSERT_EQ(::pipe(up), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(down[1]);
        ::close(up[0]);
        RunChild(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);

    const int initStep = ReadByte(up[0], std::chrono::seconds(10));
    EXPECT_EQ(initStep, 0) << "the child's Brevane_Init did not return BREVANE_OK within 10 s";
    // Busy over the fork and the child's Init, the parent now goes quiet. The
    // service writes a line per item and waits while its output is not read:
    // the parent's posts it is still behind on would hold up the child's
    // handshake while this thread waits for the child. A last post tells when
    // those of its connection are out.
    posting.Stop();
    handshaking.Stop();
    EXPECT_EQ(sdk.sendMsg("parent done", 11), BREVANE_OK);
    EXPECT_TRUE(service.Take(
        [](const std::string& line) {
            const Item item = ParseItem(line);
            return item.name == "MSG_BREVANE_SEND_MSG" && item.data == Hex(std::string("parent done\0", 12));
        },
        std::chrono::seconds(30)));
    if (initStep == 0) {
        ASSERT_TRUE(service.Command("answer 1"));
        WriteByte(down[1], 0);
        const int workStep = ReadByte(up[0], std::chrono::seconds(30));
        EXPECT_EQ(workStep, 0) << "2: register failed, 4: post failed";
        // Generous: a sanitized service on a loaded machine may still be
        // working through the parent's posts that came over an older
        // connection (one cut short by its deadline while nobody read).
        const auto posted = service.Take(
            [](const std::string& line) {
                const Item item = ParseItem(line);
                return item.name == "MSG_BREVANE_SEND_MSG" && item.srcModuleId == 0x970000;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(posted) << "the child's post did not reach the service within 30 s";
        if (posted) {
            EXPECT_EQ(ParseItem(*posted).data, Hex(std::string("from the child\0", 15)));
            EXPECT_TRUE(service.Command("send 0x970000 " + Hex("to the child")));
        }
    } else {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ::close(down[1]);
    ::close(up[0]);

    sdk.unregister();
    (void)sdk.Unload(SdkLibraryPath());
}

}  // namespace

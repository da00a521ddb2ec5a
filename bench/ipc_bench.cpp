// IPCMessageClient against a raw Unix-socket ping-pong, measured in the same
// run on the same machine. Each benchmark forks its peer process before this
// process starts any thread of its own.
//
//   RawPingPong/N      blocking write + read of N bytes on a socketpair, echoed
//   IpcRequestReply/B  SendIPCMessage with a B-byte body, echoed by a peer client
//                      (N = 48 + B puts the same bytes on the wire)
//   RawOneWay/N        blocking write of N bytes, read and dropped by the peer
//   IpcPost/B          PostIPCMessage with a B-byte body, dropped by the peer
#include "IPCMessage.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kClientModule = 0x960000;
constexpr int kPeerModule = 0x860000;
constexpr int kHeaderBytes = 48;

// A private runtime directory for the endpoints of this run, removed at exit
// (the forked peers leave with _exit and do not remove it).
class RuntimeDirectory {
public:
    RuntimeDirectory()
    {
        char pattern[] = "/tmp/vbench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    RuntimeDirectory(const RuntimeDirectory&) = delete;
    RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;

private:
    std::string path_;
};

void useFreshRuntimeDirectory()
{
    static RuntimeDirectory directory;
}

bool readExactly(int fd, char* buffer, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n <= 0) {
            return false;
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeExactly(int fd, const char* buffer, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, buffer, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class ForkedPeer {
public:
    // Runs body(readyFd) in a child; returns once the child wrote a byte to readyFd.
    template <typename Body>
    explicit ForkedPeer(Body body)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            body(ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!started) {
            throw std::runtime_error("peer did not start");
        }
    }
    ~ForkedPeer()
    {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    ForkedPeer(const ForkedPeer&) = delete;
    ForkedPeer& operator=(const ForkedPeer&) = delete;

private:
    pid_t pid_ = -1;
};

void signalReady(int readyFd)
{
    (void)!::write(readyFd, "r", 1);
    ::close(readyFd);
}

// A peer client that echoes requests and drops posts, until killed.
void runIpcPeer(int readyFd)
{
    IPCMessageClient peer(kPeerModule, false, false);
    peer.SetFallbackHandler([](TagIPCMessageItem&) {});
    peer.RegisterRequestHandler(kPeerModule + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        reply = request;
        reply.dstModuleId = request.srcModuleId;
        reply.srcModuleId = request.dstModuleId;
        return true;
    });
    signalReady(readyFd);
    for (;;) {
        ::pause();
    }
}

TagIPCMessageItem requestItem(std::vector<char>& body, int msgId)
{
    TagIPCMessageItem item;
    item.dstModuleId = kPeerModule;
    item.srcModuleId = kClientModule;
    item.msgId = msgId;
    item.dataLen = static_cast<std::int32_t>(body.size());
    item.data = body.empty() ? nullptr : body.data();
    item.itemFlag = 1;
    return item;
}

void RawPingPong(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    {
        const int theirs = pair[1];
        ForkedPeer peer([theirs, size](int readyFd) {
            signalReady(readyFd);
            std::vector<char> buffer(size);
            while (readExactly(theirs, buffer.data(), size) && writeExactly(theirs, buffer.data(), size)) {
            }
        });
        ::close(pair[1]);
        std::vector<char> buffer(size, 'p');
        for (auto _ : state) {
            if (!writeExactly(pair[0], buffer.data(), size) || !readExactly(pair[0], buffer.data(), size)) {
                state.SkipWithError("peer gone");
                break;
            }
        }
    }
    ::close(pair[0]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
}

void RawOneWay(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    {
        const int theirs = pair[1];
        ForkedPeer peer([theirs](int readyFd) {
            signalReady(readyFd);
            char buffer[65536];
            while (::read(theirs, buffer, sizeof buffer) > 0) {
            }
        });
        ::close(pair[1]);
        std::vector<char> buffer(size, 'p');
        for (auto _ : state) {
            if (!writeExactly(pair[0], buffer.data(), size)) {
                state.SkipWithError("peer gone");
                break;
            }
        }
    }
    ::close(pair[0]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void IpcRequestReply(benchmark::State& state)
{
    useFreshRuntimeDirectory();
    ForkedPeer peer(runIpcPeer);
    IPCMessageClient client(kClientModule, false, false);
    std::vector<char> body(static_cast<std::size_t>(state.range(0)), 'q');
    TagIPCMessageItem request = requestItem(body, kPeerModule + 1);
    for (auto _ : state) {
        TagIPCMessageItem reply;
        if (!client.SendIPCMessage(request, reply, 5000)) {
            state.SkipWithError("request failed");
            break;
        }
        delete[] reply.data;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (kHeaderBytes + state.range(0)) * 2);
}

void IpcPost(benchmark::State& state)
{
    useFreshRuntimeDirectory();
    ForkedPeer peer(runIpcPeer);
    IPCMessageClient client(kClientModule, false, false);
    std::vector<char> body(static_cast<std::size_t>(state.range(0)), 'q');
    const TagIPCMessageItem item = requestItem(body, kPeerModule + 3);
    for (auto _ : state) {
        if (!client.PostIPCMessage(item)) {
            state.SkipWithError("post failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (kHeaderBytes + state.range(0)));
}

}  // namespace

BENCHMARK(RawPingPong)->Arg(kHeaderBytes + 16)->Arg(kHeaderBytes + 4096)->UseRealTime();
BENCHMARK(IpcRequestReply)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(RawOneWay)->Arg(kHeaderBytes + 16)->Arg(kHeaderBytes + 4096)->UseRealTime();
BENCHMARK(IpcPost)->Arg(16)->Arg(4096)->UseRealTime();

BENCHMARK_MAIN();

// IPCMessageClient against a raw Unix-socket ping-pong, measured in the same
// run on the same machine. Each benchmark forks its peer process before this
// process starts any thread of its own.
//
//   RawPingPong/N      blocking write + read of N bytes on a socketpair, echoed
//   IpcRequestReply/B  SendIPCMessage with a B-byte body, echoed by a peer client
//                      (N = 48 + B puts the same bytes on the wire)
//   RawOneWay/N        blocking write of N bytes, read and dropped by the peer
//   IpcPost/B          PostIPCMessage with a B-byte body, dropped by the peer
//   RawOneWayThreads/T T threads send 48 + 256 bytes each under one lock on a
//                      socketpair; counted by the peer (the physical limit of
//                      one write per message)
//   IpcPostThreads/T   T threads post 256-byte bodies on one client; counted
//                      by the peer (writer combining and the queue at work)
#include "IPCMessage.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kClientModule = 0x960000;
constexpr int kPeerModule = 0x860000;
// Added to each body size when Ipc throughput is computed, and to the raw benchmarks' arguments,
// so that both sides are credited with the same bytes per message.
constexpr int kHeaderBytes = 48;

// A private runtime directory for the endpoints of this run, removed at exit
// (the forked peers leave with _exit and do not remove it).
class RuntimeDirectory {
public:
    // Must run before a peer is forked or a client is built: the child inherits XDG_RUNTIME_DIR
    // through its environment, and both ends need the same value to meet.
    RuntimeDirectory()
    {
        // mkdtemp writes the chosen name over the X characters, hence a writable array instead of
        // a pointer to a literal.
        char pattern[] = "/tmp/vbench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeDirectory()
    {
        // File system errors go into this object and are dropped, since an exception leaving a
        // destructor would end the process.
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
    // Built on the first call and shared by every later one, so there is one directory per
    // process, not one per benchmark; it is destroyed at normal process exit.
    static RuntimeDirectory directory;
}

// A stream read may return fewer bytes than asked, so this loops until size bytes are in. End of
// file and any read error, an interrupted call included, give false with the buffer partly filled;
// a size of 0 is true without reading.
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
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would kill the benchmark process. The flag belongs to send, so fd has to be a socket.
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
        // The child writes one byte here when it can take traffic, which spares the benchmarks a
        // sleep or a retry loop after the fork.
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // Only the calling thread exists in the child, and a lock held by another thread at this
        // moment would stay locked there for good. That is why the benchmarks construct the peer
        // ahead of their own client.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            body(ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte;
        // Blocks until the byte arrives. This process has just closed its own write end, so a
        // child that dies early yields end of file, a read of 0, instead of a wait without end.
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!started) {
            throw std::runtime_error("peer did not start");
        }
    }
    // Peers may sit in pause or in a blocking read and have no way to be asked to stop, so they
    // are killed; waitpid then reaps the child so that no zombie stays behind.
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
    // IpcPost sends id kPeerModule + 3, which has no handler of its own here, so its items are
    // left to this empty one.
    peer.SetFallbackHandler([](TagIPCMessageItem&) {});
    peer.RegisterRequestHandler(kPeerModule + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        // The whole item is copied, body pointer and length included, and then the two module ids
        // are swapped so that the reply is addressed to the requester.
        reply = request;
        reply.dstModuleId = request.srcModuleId;
        reply.srcModuleId = request.dstModuleId;
        return true;
    });
    // Started before the ready byte is written, so the parent does not begin to send until this
    // call has returned.
    peer.Start();
    signalReady(readyFd);
    for (;;) {
        ::pause();
    }
}

// The item borrows the body's storage without copying it: the vector must outlive the item and
// must not be resized while the item is in use. An empty body gives a null pointer with length 0.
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
        // The child also inherits pair[0], so a close in the parent alone would not give it end of
        // file here. It is the destructor of ForkedPeer, at the end of this block, that stops the
        // loop.
        ForkedPeer peer([theirs, size](int readyFd) {
            signalReady(readyFd);
            std::vector<char> buffer(size);
            while (readExactly(theirs, buffer.data(), size) && writeExactly(theirs, buffer.data(), size)) {
            }
        });
        ::close(pair[1]);
        // This process has closed its copy of the peer's end, so if the peer dies the calls below
        // fail instead of blocking.
        std::vector<char> buffer(size, 'p');
        for (auto _ : state) {
            if (!writeExactly(pair[0], buffer.data(), size) || !readExactly(pair[0], buffer.data(), size)) {
                state.SkipWithError("peer gone");
                break;
            }
        }
    }
    ::close(pair[0]);
    // Each iteration moves the message out and back, hence the factor 2: for N = 64 that is 128
    // bytes.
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
            // Much larger than one message, so a single read can drain many of them and the peer
            // holds the sender back less.
            char buffer[65536];
            while (::read(theirs, buffer, sizeof buffer) > 0) {
            }
        });
        ::close(pair[1]);
        std::vector<char> buffer(size, 'p');
        for (auto _ : state) {
            // A write returns once the kernel has taken the bytes, so the loop measures the
            // hand-over, slowed to the peer's pace only when the socket buffer is full. Bytes
            // still unread at the end are counted too.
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
    // Declared after the peer, so it is also destroyed first, while the peer is still running.
    IPCMessageClient client(kClientModule, false, false);
    client.Start();
    std::vector<char> body(static_cast<std::size_t>(state.range(0)), 'q');
    TagIPCMessageItem request = requestItem(body, kPeerModule + 1);
    for (auto _ : state) {
        TagIPCMessageItem reply;
        if (!client.SendIPCMessage(request, reply, 5000)) {
            state.SkipWithError("request failed");
            break;
        }
        // The body of a successful reply belongs to the caller; without this each iteration would
        // leak one.
        delete[] reply.data;
    }
    // A 16-byte body counts as (48 + 16) * 2 = 128 bytes per iteration, the same as
    // RawPingPong/64.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (kHeaderBytes + state.range(0)) * 2);
}

void IpcPost(benchmark::State& state)
{
    useFreshRuntimeDirectory();
    ForkedPeer peer(runIpcPeer);
    IPCMessageClient client(kClientModule, false, false);
    client.Start();
    std::vector<char> body(static_cast<std::size_t>(state.range(0)), 'q');
    // One item is built up front and posted again and again, so the loop times the post alone. The
    // id differs from the kPeerModule + 1 of requests, which the peer answers.
    const TagIPCMessageItem item = requestItem(body, kPeerModule + 3);
    for (auto _ : state) {
        if (!client.PostIPCMessage(item)) {
            state.SkipWithError("post failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (kHeaderBytes + state.range(0)));
}

// Counted at the peer, which answers "how many so far" on a control socket:
// a stream is measured by what arrived, not by what the sender handed over.
constexpr int kBurst = 2000;  // messages per thread and iteration
constexpr std::size_t kThreadedBody = 256;

// Returns 0 when the control socket fails, which a caller cannot tell from nothing having arrived.
// The count travels as the raw bytes of the integer, which suits two processes on one machine.
std::uint64_t askCount(int control)
{
    const char ask = '?';
    std::uint64_t count = 0;
    if (!writeExactly(control, &ask, 1) || !readExactly(control, reinterpret_cast<char*>(&count), sizeof count)) {
        return 0;
    }
    return count;
}

// Runs on a thread of its own in the peer, so that questions are answered while messages are still
// being received. It ends when the control socket fails or closes.
void answerCounts(int control, const std::atomic<std::uint64_t>& counter)
{
    char ask;
    while (readExactly(control, &ask, 1)) {
        const std::uint64_t count = counter.load();
        if (!writeExactly(control, reinterpret_cast<const char*>(&count), sizeof count)) {
            return;
        }
    }
}

// The peer's counter is never reset, so expected is a running total as well. The first question is
// asked at once; after that there is a 50 microsecond pause per try, so giving up takes at least
// 100000 * 50 us = 5 s.
bool waitForCount(int control, std::uint64_t expected)
{
    for (int i = 0; i < 100000; ++i) {
        if (askCount(control) >= expected) {
            return true;
        }
        ::usleep(50);
    }
    return false;
}

// Runs body(thread) on T threads at once and returns once all are done.
template <typename Body>
void onThreads(int threads, Body body)
{
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        // The body can be captured by reference because every thread is joined before this
        // function returns; t is captured by value because the loop goes on changing it.
        running.emplace_back([&body, t] { body(t); });
    }
    for (auto& thread : running) {
        thread.join();
    }
}

void RawOneWayThreads(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    constexpr std::size_t kFrame = kHeaderBytes + kThreadedBody;
    int pair[2];
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::uint64_t expected = 0;
    {
        const int theirs = pair[1];
        const int theirControl = control[1];
        ForkedPeer peer([theirs, theirControl](int readyFd) {
            std::atomic<std::uint64_t> bytes{0};
            std::atomic<std::uint64_t> frames{0};
            // Counting runs beside the read loop, which is why the totals are atomic.
            std::thread counting([&] { answerCounts(theirControl, frames); });
            counting.detach();
            signalReady(readyFd);
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(theirs, buffer, sizeof buffer)) > 0) {
                bytes += static_cast<std::uint64_t>(n);
                // Reads do not respect frame borders, so frames are derived from the running byte
                // total. With 304-byte frames, 700 bytes give 2 frames, and the 92 left over count
                // towards the third after the next read.
                frames = bytes / kFrame;
            }
        });
        ::close(pair[1]);
        std::mutex writing;
        const std::vector<char> frame(kFrame, 'p');
        for (auto _ : state) {
            onThreads(threads, [&](int) {
                for (int i = 0; i < kBurst; ++i) {
                    // Held for the whole frame: writeExactly may need several sends, and another
                    // thread's bytes could otherwise land between them.
                    std::lock_guard<std::mutex> lock(writing);
                    writeExactly(pair[0], frame.data(), frame.size());
                }
            });
            // With 4 threads the total grows by 4 * 2000 = 8000 per iteration. The wait below is
            // inside the timed loop, so the time covers arrival as well as sending.
            expected += static_cast<std::uint64_t>(threads) * kBurst;
            if (!waitForCount(control[0], expected)) {
                state.SkipWithError("frames lost");
                break;
            }
        }
    }
    ::close(pair[0]);
    ::close(control[0]);
    ::close(control[1]);
    state.SetItemsProcessed(static_cast<std::int64_t>(expected));
}

void IpcPostThreads(benchmark::State& state)
{
    useFreshRuntimeDirectory();
    const int threads = static_cast<int>(state.range(0));
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::uint64_t expected = 0;
    {
        const int theirControl = control[1];
        ForkedPeer peer([theirControl](int readyFd) {
            std::atomic<std::uint64_t> posts{0};
            IPCMessageClient counter(kPeerModule, false, false);
            // Posts use an id without a handler of its own, so this fallback is where they are
            // counted.
            counter.SetFallbackHandler([&posts](TagIPCMessageItem&) { ++posts; });
            counter.Start();
            std::thread counting([&] { answerCounts(theirControl, posts); });
            counting.detach();
            signalReady(readyFd);
            for (;;) {
                ::pause();
            }
        });
        IPCMessageClient client(kClientModule, false, false);
        client.Start();
        std::vector<char> body(kThreadedBody, 'q');
        const TagIPCMessageItem item = requestItem(body, kPeerModule + 3);
        // Set by the posting threads and looked at by the benchmark thread only after they are
        // joined.
        std::atomic<bool> failed{false};
        for (auto _ : state) {
            onThreads(threads, [&](int) {
                for (int i = 0; i < kBurst; ++i) {
                    if (!client.PostIPCMessage(item)) {
                        failed = true;
                    }
                }
            });
            expected += static_cast<std::uint64_t>(threads) * kBurst;
            // A refused post is tested first, which skips a wait of several seconds for a total
            // that may never be reached.
            if (failed || !waitForCount(control[0], expected)) {
                state.SkipWithError("post failed or posts lost");
                break;
            }
        }
    }
    ::close(control[0]);
    ::close(control[1]);
    state.SetItemsProcessed(static_cast<std::int64_t>(expected));
}

}  // namespace

// Wall time is used because much of the work happens in the peer process or in other threads, and
// the CPU time of the benchmark thread would miss it.
BENCHMARK(RawPingPong)->Arg(kHeaderBytes + 16)->Arg(kHeaderBytes + 4096)->UseRealTime();
BENCHMARK(IpcRequestReply)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(RawOneWay)->Arg(kHeaderBytes + 16)->Arg(kHeaderBytes + 4096)->UseRealTime();
BENCHMARK(IpcPost)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(RawOneWayThreads)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(IpcPostThreads)->Arg(1)->Arg(4)->UseRealTime();

BENCHMARK_MAIN();

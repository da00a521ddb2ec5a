// Hostile peers against a host's endpoint and the service's, across real
// processes: the host's memory and descriptors stay bounded and the service's
// texts still reach it, and requesters that never read their answers cost only
// themselves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VeltrosaSDK.h"
#include "e2e_support.h"
#include "scoped_runtime_dir.h"

using namespace E2E;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr int kHostModule = 0x960000;
constexpr int kServiceModule = 0x860000;
constexpr std::int32_t kLargestBody = 64 * 1024 * 1024;
// What a host may hold under attack: its inbound connections are capped at 64,
// and a few dozen more are in flight between accept and eviction.
constexpr int kMostHostDescriptors = 160;

std::string EndpointOf(int moduleId)
{
    char name[32];
    std::snprintf(name, sizeof name, "/ipc-%x.sock", static_cast<unsigned>(moduleId));
    return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/veltrosa" + name;
}

// A connected, non-blocking socket; -1 when the endpoint refused.
int Connect(int moduleId)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", EndpointOf(moduleId).c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void Put32(Bytes& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// The 48-byte frame header of the wire format: "VIPC", version 1, kind
// (1 post, 2 request), correlation id, the item's fields, dataLen, itemFlag.
Bytes Header(int kind, std::uint64_t correlationId, int dst, int msgId, std::int32_t dataLen)
{
    Bytes header(48, 0);
    std::memcpy(header.data(), "VIPC", 4);
    header[4] = 1;
    header[6] = static_cast<unsigned char>(kind);
    for (int i = 0; i < 8; ++i) {
        header[8 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(correlationId >> (8 * i));
    }
    Put32(header, 16, static_cast<std::uint32_t>(dst));
    Put32(header, 20, 0x970000);
    Put32(header, 24, static_cast<std::uint32_t>(msgId));
    Put32(header, 28, static_cast<std::uint32_t>(-1));
    Put32(header, 32, static_cast<std::uint32_t>(-1));
    Put32(header, 40, static_cast<std::uint32_t>(dataLen));
    header[44] = 1;
    return header;
}

// Sends what the socket takes now; false once the other end is gone.
bool SendSome(int fd, const unsigned char* bytes, std::size_t size, std::size_t& sent)
{
    while (sent < size) {
        const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

long ResidentKiB(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

int Descriptors(int pid)
{
    int count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

struct Sockets {
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds) {
            ::close(fd);
        }
    }
};

class HostilePeers : public ::testing::Test {
protected:
    // The crowds below need thousands of descriptors of the test's own.
    void SetUp() override
    {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    // The service sends a text to the host; it must arrive within a second.
    void ExpectTextArrives(Service& service, Host& host, const std::string& text)
    {
        ASSERT_TRUE(service.Command("send 0x960000 " + Hex(text)));
        EXPECT_TRUE(host.Next("text " + Hex(text), std::chrono::milliseconds(1000))) << text;
    }

    TestSupport::ScopedRuntimeDir runtimeDir_;
};

// Garbage, an announced body beyond the largest, thousands of idle connections
// and hundreds that send a byte a second: the host holds at most a few more
// descriptors than its cap, and the service's texts get through meanwhile.
TEST_F(HostilePeers, CrowdsOnAHostsEndpointLeaveItsDescriptorsBoundedAndTextsArriving)
{
    struct Case {
        const char* name;
        int connections;
        std::function<Bytes(int)> first;  // what each sends at once
        int tricklingSeconds;             // then one byte a second for this long
    };
    const std::string garbage = "GET / HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {"garbage", 200, [&](int) { return Bytes(garbage.begin(), garbage.end()); }, 0},
        {"a body beyond the largest", 200, [](int i) { return Header(1, 0, kHostModule, kHostModule + 1, kLargestBody + 1 + i); }, 0},
        {"idle", 3000, [](int) { return Bytes(); }, 0},
        {"a byte a second", 300, [](int) { return Bytes(); }, 3},
    };
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    ExpectTextArrives(service, host, "before");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sockets crowd;
        int most = 0;
        for (int i = 0; i < c.connections; ++i) {
            if (i % 50 == 0) {
                most = std::max(most, Descriptors(host.Process().Pid()));
            }
            const int fd = Connect(kHostModule);
            if (fd < 0) {
                break;  // the backlog is full: the host has not taken them yet
            }
            crowd.fds.push_back(fd);
            const Bytes bytes = c.first(i);
            std::size_t sent = 0;
            SendSome(fd, bytes.data(), bytes.size(), sent);
        }
        EXPECT_GT(crowd.fds.size(), 100u);
        ExpectTextArrives(service, host, std::string("during ") + c.name);
        const Bytes header = Header(1, 0, kHostModule, kHostModule + 1, 4);
        for (int second = 0; second < c.tricklingSeconds; ++second) {
            for (int fd : crowd.fds) {
                std::size_t sent = 0;
                SendSome(fd, header.data() + second, 1, sent);
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ExpectTextArrives(service, host, std::string("trickling ") + std::to_string(second));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int descriptors = Descriptors(host.Process().Pid());
        most = std::max(most, descriptors);
        std::printf("%s: %zu connections, host holds %d descriptors (at most %d seen)\n", c.name, crowd.fds.size(),
                    descriptors, most);
        EXPECT_LE(most, kMostHostDescriptors);
    }
    ExpectTextArrives(service, host, "after");
}

// Twelve connections each one byte short of a frame of the largest size: the
// host buffers a bounded total of them, not 768 MiB, and still takes texts.
TEST_F(HostilePeers, FramesOfTheLargestSizeCutShortKeepTheHostsMemoryBounded)
{
    // The sanitizers' own allocators and shadow memory grow with what the host
    // allocates and frees; only a plain build measures the host itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long kMostGrowthKiB = 1024 * 1024;
#else
    constexpr long kMostGrowthKiB = 128 * 1024;
#endif
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    ExpectTextArrives(service, host, "before");
    const int pid = host.Process().Pid();
    const long before = ResidentKiB(pid);
    ASSERT_GT(before, 0);

    Bytes frame = Header(1, 0, kHostModule, kHostModule + 1, kLargestBody);
    frame.resize(frame.size() + static_cast<std::size_t>(kLargestBody) - 1, 'm');
    Sockets attackers;
    std::vector<std::size_t> sent(12, 0);
    std::vector<bool> open(12, true);
    for (int i = 0; i < 12; ++i) {
        attackers.fds.push_back(Connect(kHostModule));
        ASSERT_GE(attackers.fds.back(), 0);
    }
    long most = before;
    const auto until = Clock::now() + std::chrono::seconds(120);
    for (bool busy = true; busy && Clock::now() < until;) {
        busy = false;
        for (std::size_t i = 0; i < attackers.fds.size(); ++i) {
            if (open[i] && sent[i] < frame.size()) {
                // A slice at a time, so that all twelve grow together.
                const std::size_t end = std::min(frame.size(), sent[i] + 256 * 1024);
                open[i] = SendSome(attackers.fds[i], frame.data(), end, sent[i]);
                busy = busy || (open[i] && sent[i] < frame.size());
            }
        }
        most = std::max(most, ResidentKiB(pid));
        if (busy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what is in the sockets arrives
    most = std::max(most, ResidentKiB(pid));
    std::printf("host VmRSS %ld KiB before, at most %ld KiB under attack\n", before, most);
    EXPECT_LT(most - before, kMostGrowthKiB);
    ExpectTextArrives(service, host, "after");
}

// A host limited to 1024 descriptors, 1100 connections on its endpoint, and a
// restart of the service: the new service's notice gets in, the handshake is
// repeated, and its texts arrive.
TEST_F(HostilePeers, RestartedServiceReachesAHostThatPeersHoldElevenHundredConnectionsTo)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 1300) {
        GTEST_SKIP() << "the test itself needs 1300 descriptors, the hard limit is " << saved.rlim_max;
    }
    rlimit host1024 = saved;
    host1024.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &host1024), 0);
    std::unique_ptr<Host> started;
    try {
        started = std::make_unique<Host>();
    } catch (...) {
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started);
    Host& host = *started;

    auto first = std::make_unique<Service>();
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    ASSERT_TRUE(first->NextItem("MSG_BREVANE_CONNECT_SERVER_MSG"));

    Sockets crowd;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (crowd.fds.size() < 1100 && Clock::now() < until) {
        const int fd = Connect(kHostModule);
        if (fd >= 0) {
            crowd.fds.push_back(fd);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a full backlog
        }
    }
    ASSERT_EQ(crowd.fds.size(), 1100u);

    first->Process().Write("quit\n");
    ASSERT_TRUE(first->Process().Wait(5000ms));
    first.reset();
    Service second;  // its notice must get through to the host
    EXPECT_TRUE(second.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG", std::chrono::milliseconds(1000)));
    ExpectTextArrives(second, host, "after the restart");
    const int descriptors = Descriptors(host.Process().Pid());
    std::printf("1100 connections, host holds %d descriptors\n", descriptors);
    EXPECT_LE(descriptors, kMostHostDescriptors);
}

// Eight peers send connect requests to the service and never read the
// answers. The service's delivery goes on for everyone else: every
// Brevane_Register of a host is answered within its wait.
TEST_F(HostilePeers, RequestersThatNeverReadTheirAnswersCostAnotherHostsRegisterNothing)
{
    Service service({"--quiet"});
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);

    Bytes requests;
    for (std::uint64_t id = 1; id <= 50000; ++id) {
        const Bytes header = Header(2, id, kServiceModule, kServiceModule + 1, 0);
        requests.insert(requests.end(), header.begin(), header.end());
    }
    Sockets requesters;
    for (int i = 0; i < 8; ++i) {
        requesters.fds.push_back(Connect(kServiceModule));
        ASSERT_GE(requesters.fds.back(), 0);
        // A few hundred requests in flight each, not a default buffer's
        // thousands: the service reads the streams in turn, and one turn over
        // eight full buffers took a sanitized service on a loaded machine
        // longer than the host's wait. Their answers still pile up unread
        // until the service drops them.
        const int small = 4096;
        ASSERT_EQ(::setsockopt(requesters.fds.back(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }
    std::atomic<bool> stop{false};
    std::thread pressing([&] {
        std::vector<std::size_t> sent(requesters.fds.size(), 0);
        while (!stop) {
            for (std::size_t i = 0; i < requesters.fds.size(); ++i) {
                SendSome(requesters.fds[i], requests.data(), requests.size(), sent[i]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // their answers pile up
    int failed = 0;
    for (int i = 0; i < 8; ++i) {
        failed += host.Register("abc") == BREVANE_OK ? 0 : 1;
    }
    stop = true;
    pressing.join();
    EXPECT_EQ(failed, 0);
}

}  // namespace

// Ours: the exports of libVeltrosaSDK.so as a host calls them.
#include "cases.h"

#include "VeltrosaSDK.h"
#include "clock.h"
#include "fan_in.h"
#include "pacing.h"
#include "processes.h"
#include "service_peer.h"
#include "stream_meter.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace bench {
namespace {

constexpr char kName[] = "bench";
constexpr int kNameLength = 5;

void ignoreText(char*, int) {}

// Called again and again on a connected host by the handshake cases, which time just this call.
bool registerHost(BrevaneMsgCallback callback)
{
    return Brevane_Register(kName, kNameLength, callback) == BREVANE_OK;
}

// Keeps a peer process and the service in it alive after its own work is done. The loop is needed
// because pause returns after a handled signal.
[[noreturn]] void parkForever()
{
    for (;;) {
        ::pause();
    }
}

// Inbound texts reach a plain function: its state lives here.
ArrivalCounter* inboundCounter = nullptr;

// The callback gets no context argument, so inboundCounter must be set before this function is
// registered.
void countText(char*, int)
{
    inboundCounter->add(1);
}

// The vector is sized before the callback is registered and never grows, so the callback writes
// into it without allocating while another thread waits on taken.
struct LatencyLog {
    std::vector<double> seconds;
    std::atomic<std::size_t> taken{0};
    int fullFd = -1;  // told once every sample is in, when set
};
LatencyLog* latencyLog = nullptr;

// Logs a text's travel time; false when the log is full or the text too short.
bool logTravel(const char* data, int len)
{
    // Read first, so that the bookkeeping below does not count as travel time.
    const std::int64_t now = nowNs();
    // The count is loaded here and stored further down as two steps, which holds only while one
    // thread at a time logs.
    const std::size_t index = latencyLog->taken.load(std::memory_order_relaxed);
    if (index >= latencyLog->seconds.size() || len < 8) {
        return false;
    }
    // The sender's stamp is in nanoseconds; samples are kept in seconds.
    latencyLog->seconds[index] = static_cast<double>(now - bodyStamp(data)) / 1e9;
    // Stored after the sample with release order, so that a thread which sees the new count also
    // sees the sample it covers.
    latencyLog->taken.store(index + 1, std::memory_order_release);
    if (index + 1 == latencyLog->seconds.size() && latencyLog->fullFd >= 0) {
        (void)!::write(latencyLog->fullFd, "f", 1);
    }
    return true;
}

// Records the text's travel time, then asks the peer for the next one.
void timeText(char* data, int len)
{
    // Asks for the next text only after this one is logged, so one is under way at a time. The
    // last sample sends no request, which ends the exchange.
    if (logTravel(data, len) && latencyLog->taken.load(std::memory_order_relaxed) < latencyLog->seconds.size()) {
        Brevane_SendMsg("n", 1);
    }
}

// Records the text's travel time only: the peer sends at its own pace.
void logText(char* data, int len)
{
    logTravel(data, len);
}

}  // namespace

Measurement oursHandshake(const Settings& settings)
{
    // Declared first and so destroyed last, after the service that runs meanwhile.
    TempDir dir;
    ServiceProcess service;
    if (Brevane_Init() != BREVANE_OK) {
        return failed("Brevane_Init failed");
    }
    // Brevane_Init stays outside the timing; each timed call is a repeated Brevane_Register on the
    // same host.
    const double us = meanMicros(settings, [] { return registerHost(ignoreText); });
    Brevane_UnRegister();
    return us < 0 ? failed("Brevane_Register failed") : Measurement{{us}, {}};
}

Measurement oursPosts(const Settings& settings, std::size_t textBytes)
{
    TempDir dir;
    SocketPair control;
    ReadyPipe ready;
    // Forked before Brevane_Init is called in this process, as the peer must not inherit a running
    // client.
    Child peer([&] {
        ArrivalCounter counter;
        ServicePeer service([&counter](const ServicePeer&, const TagIPCMessageItem&) { counter.add(1); });
        // Signalled once the service object stands, since the host calls Brevane_Init as soon as
        // it hears this.
        ready.signal();
        counter.serve(control.theirs);
        return 0;
    });
    if (!ready.await(1) || Brevane_Init() != BREVANE_OK) {
        return failed("no peer or Brevane_Init failed");
    }
    const std::vector<char> text(textBytes, 'x');
    const int len = static_cast<int>(textBytes);
    // The host posts after Brevane_Init alone. Arrivals are counted in the other process, which
    // answers over the control socket, so the rate rests on what got there and not on what was
    // sent.
    const StreamRate rate = measureStream([&] { return Brevane_SendMsg(text.data(), len) == BREVANE_OK; }, 1,
                                          control.mine, settings.seconds);
    Brevane_UnRegister();
    return streamMeasurement(rate, "Brevane_SendMsg failed or posts lost");
}

// The roles of oursPosts turned round: the forked peer sends and measures, while this process
// counts what its callback receives.
Measurement oursInbound(const Settings& settings, std::size_t textBytes)
{
    TempDir dir;
    SocketPair control;
    // Used both ways: the go byte to the peer, then the finished StreamRate back.
    SocketPair result;
    ReadyPipe ready;
    Child peer([&] {
        ServicePeer service([](const ServicePeer&, const TagIPCMessageItem&) {});
        ready.signal();
        char go;
        // The peer holds back until the host has registered its callback; texts sent earlier would
        // have no host to reach.
        if (::read(result.theirs, &go, 1) != 1) {
            return 1;
        }
        const std::vector<char> text(textBytes, 'y');
        const StreamRate rate = measureStream([&] { return service.sendText(text.data(), text.size()); }, 1,
                                              control.theirs, settings.seconds);
        return ::write(result.theirs, &rate, sizeof rate) == sizeof rate ? 0 : 1;
    });
    ArrivalCounter counter;
    inboundCounter = &counter;
    if (!ready.await(1) || Brevane_Init() != BREVANE_OK || !registerHost(countText)) {
        return failed("Brevane_Init or Brevane_Register failed");
    }
    // Answers the peer's control messages on a thread of its own, because this one blocks below
    // until the rate arrives.
    const ControlThread serving(counter, control.mine);
    StreamRate rate;
    if (::write(result.mine, "g", 1) != 1 || ::read(result.mine, &rate, sizeof rate) != sizeof rate) {
        // Puts back the default, so that a partly read rate is not reported.
        rate = StreamRate();
    }
    Brevane_UnRegister();
    return streamMeasurement(rate, "texts lost");
}

Measurement oursLatency(const Settings& settings)
{
    TempDir dir;
    ReadyPipe ready;
    Child peer([&]() -> int {
        // Every acknowledgement from the host asks for the next stamped text.
        char text[16] = {};
        // One buffer serves every answer, which works because the host asks for the next text only
        // after the last has arrived.
        const ServicePeer service([&text](const ServicePeer& self, const TagIPCMessageItem&) {
            stampBody(text, nowNs());
            self.sendText(text, sizeof text);
        });
        ready.signal();
        parkForever();
    });
    LatencyLog log;
    // The warm-up comes on top of the samples asked for: 10,000 samples make a log of 11,000, of
    // which the first 1,000 are dropped.
    const std::size_t warmUp = static_cast<std::size_t>(settings.latencySamples) / 10;
    log.seconds.assign(warmUp + static_cast<std::size_t>(settings.latencySamples), -1);
    latencyLog = &log;
    if (!ready.await(1) || Brevane_Init() != BREVANE_OK || !registerHost(timeText)) {
        return failed("Brevane_Init or Brevane_Register failed");
    }
    // Starts the chain; every later request comes from timeText. A single lost text would stop it
    // for good, hence the time limit on the wait.
    Brevane_SendMsg("n", 1);
    const bool complete = waitUntil([&] { return log.taken.load() == log.seconds.size(); }, 30);
    Brevane_UnRegister();
    if (!complete) {
        return failed("texts lost");
    }
    return percentiles(std::vector<double>(log.seconds.begin() + static_cast<std::ptrdiff_t>(warmUp), log.seconds.end()),
                       1e6);
}

Measurement oursPaced(const Settings& settings)
{
    TempDir dir;
    SocketPair start;
    ReadyPipe ready;
    Child peer([&]() -> int {
        const ServicePeer service([](const ServicePeer&, const TagIPCMessageItem&) {});
        ready.signal();
        char go;
        // Pacing starts only on the host's go byte, sent after its callback is registered.
        if (::read(start.theirs, &go, 1) != 1) {
            return 1;
        }
        char text[16] = {};
        if (!sendPaced(settings, [&] {
                stampBody(text, nowNs());
                return service.sendText(text, sizeof text);
            })) {
            return 1;
        }
        parkForever();  // what it sent may still be on its way out
    });
    const SocketPair full;
    LatencyLog log;
    log.seconds.assign(pacedCount(settings), -1);
    // Set before registration, as the callback reads it on the last sample. Both ends of this pair
    // are used within this process.
    log.fullFd = full.theirs;
    latencyLog = &log;
    if (!ready.await(1) || Brevane_Init() != BREVANE_OK || !registerHost(logText)) {
        return failed("Brevane_Init or Brevane_Register failed");
    }
    // Blocked until the last sample, not polling: the host's thread sleeps as the peer's does.
    char byte;
    pollfd done{full.mine, POLLIN, 0};
    // Four times the planned duration plus 30 seconds: 1,000 texts at 1,000 us give 1,000 * 4 +
    // 30,000 = 34,000 ms. Count times period is formed first and has to fit in an int.
    const int limitMs = static_cast<int>(pacedCount(settings)) * settings.pacedPeriodUs / 1000 * 4 + 30'000;
    const bool complete =
        ::write(start.mine, "g", 1) == 1 && ::poll(&done, 1, limitMs) == 1 && ::read(full.mine, &byte, 1) == 1;
    Brevane_UnRegister();
    return complete ? pacedPercentiles(settings, log.seconds) : failed("texts lost");
}

Measurement oursCycle(const Settings& settings)
{
    TempDir dir;
    ServiceProcess service;
    // The service stays up throughout; one timed call is Brevane_Init together with
    // Brevane_UnRegister, without a Brevane_Register.
    const double us = meanMicros(settings, [] {
        if (Brevane_Init() != BREVANE_OK) {
            return false;
        }
        Brevane_UnRegister();
        return true;
    });
    return us < 0 ? failed("Brevane_Init failed") : Measurement{{us}, {}};
}

Measurement oursFanInPosts(const Settings& settings)
{
    TempDir dir;
    const auto perHost = static_cast<std::size_t>(settings.fanPosts);
    HostGroup hosts(settings.hosts, [&](HostGroup& group, int) {
        if (Brevane_Init() != BREVANE_OK) {
            return 1;
        }
        std::vector<char> text(256, 'z');
        // A first post unstamped, so that the connection stands before the start.
        stampBody(text.data(), 0);
        if (Brevane_SendMsg(text.data(), static_cast<int>(text.size())) != BREVANE_OK) {
            return 1;
        }
        group.ready();
        group.waitGo();
        for (std::size_t i = 0; i < perHost; ++i) {
            stampBody(text.data(), nowNs());
            if (Brevane_SendMsg(text.data(), static_cast<int>(text.size())) != BREVANE_OK) {
                return 1;
            }
        }
        return 0;
    });
    // Sized for the stamped posts alone: 8 hosts with 1,000 each make 8,000, although 8,008 reach
    // the service.
    FanInArrivals arrivals(perHost * static_cast<std::size_t>(settings.hosts));
    ServicePeer service([&](const ServicePeer&, const TagIPCMessageItem& item) {
        const std::int64_t now = nowNs();
        // A zero stamp marks a host's first post, which only sets up the connection and must not
        // count towards completion.
        if (item.dataLen >= 8 && bodyStamp(item.data) != 0) {
            arrivals.add(bodyStamp(item.data), now);
        }
    });
    if (!hosts.start()) {
        return failed("hosts did not start");
    }
    const bool complete = waitUntil([&] { return arrivals.complete(); }, 60);
    // Joined even when posts are missing, so the hosts are collected before the failure is
    // returned. The wait comes first because a host that has finished sending does not prove that
    // its posts arrived.
    const bool passed = hosts.join();
    if (!complete || !passed) {
        return failed("posts lost or a host failed");
    }
    return arrivals.result();
}

Measurement oursFanInHandshakes(const Settings& settings)
{
    TempDir dir;
    ServiceProcess service;
    const auto perHost = static_cast<std::size_t>(settings.fanHandshakes);
    // Made before the hosts are forked, so that what they write can be read here.
    SharedDoubles seconds(perHost * static_cast<std::size_t>(settings.hosts));
    HostGroup hosts(settings.hosts, [&](HostGroup& group, int index) {
        // The first registration is done before the start and is not timed.
        if (Brevane_Init() != BREVANE_OK || !registerHost(ignoreText)) {
            return 1;
        }
        // Each host fills a slice of its own, so no locking is needed: with 100 calls per host,
        // index 2 writes 200 to 299.
        double* mine = seconds.data() + static_cast<std::size_t>(index) * perHost;
        if (!timeCallsAfterGo(group, mine, perHost, [] { return registerHost(ignoreText); })) {
            return 1;
        }
        Brevane_UnRegister();
        return 0;
    });
    if (!hosts.start() || !hosts.join()) {
        return failed("a host failed");
    }
    // Read only after join has succeeded, when every slice is filled; the factor turns seconds
    // into microseconds.
    return percentiles(seconds.copy(), 1e6);
}

}  // namespace bench

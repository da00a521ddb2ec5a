// Ours: what a connection costs in memory, at both ends. Hosts connect to the
// counting ServicePeer in this process. At each stage every process reads its
// own PSS while all the others stand still at a barrier, so that the shares
// of the pages they map together (copied at the fork, or a region shared by
// both ends of a connection) add up within one reading.
#include "cases.h"

#include "VeltrosaSDK.h"
#include "processes.h"
#include "pss.h"
#include "service_peer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include <unistd.h>

namespace bench {
namespace {

constexpr char kName[] = "memory";
constexpr int kNameLength = 6;

// In a host: the texts it was sent.
std::atomic<std::uint64_t> textsReceived{0};

void countText(char*, int)
{
    textsReceived.fetch_add(1, std::memory_order_relaxed);
}

// Lets whatever the last step set going (an answer's write, a ring's set-up)
// come to rest before a reading.
void settle()
{
    ::usleep(50'000);
}

enum Stage : std::size_t { kInitialised, kIdle, kTraffic, kStages };

// The barrier of each stage: every host says it got there, reads when let,
// says it has read, and goes on when let; the service reads while the hosts
// wait to.
class Stages {
public:
    explicit Stages(int hosts) : hosts_(hosts) {}

    // In a host. Each stage is two signals: a host that fails owes the rest,
    // so that nobody waits for it.
    double hostReads(Stage stage)
    {
        signal();
        read_[stage].wait();
        const double mib = ownPssMiB();
        signal();
        proceed_[stage].wait();
        return mib;
    }
    void hostFails()
    {
        while (owed_ > 0) {
            signal();
        }
    }

    // In the service: false when the hosts did not get there.
    bool serviceReads(Stage stage, double& mib)
    {
        if (!done_.await(hosts_)) {
            return false;
        }
        settle();
        mib = ownPssMiB();
        read_[stage].open();
        if (!done_.await(hosts_)) {
            return false;
        }
        proceed_[stage].open();
        return true;
    }

private:
    void signal()
    {
        done_.signal();
        --owed_;
    }

    int hosts_;
    int owed_ = 2 * kStages;
    ReadyPipe done_;
    std::array<Gate, kStages> read_;
    std::array<Gate, kStages> proceed_;
};

}  // namespace

Measurement oursMemory(const Settings& settings)
{
    TempDir dir;
    const int hostCount = settings.memoryHosts;
    const auto messages = static_cast<std::uint64_t>(settings.memoryMessages);
    const std::vector<char> text(settings.memoryTextBytes, 'm');
    const int textLength = static_cast<int>(text.size());
    // Made before the hosts are forked, so that they share them.
    SharedDoubles hostPss(kStages * static_cast<std::size_t>(hostCount));
    Stages stages(hostCount);
    HostGroup hosts(hostCount, [&](HostGroup& group, int index) {
        double* mine = hostPss.data() + kStages * static_cast<std::size_t>(index);
        const bool initialised = Brevane_Init() == BREVANE_OK;
        group.ready();
        group.waitGo();
        if (!initialised) {
            stages.hostFails();
            return 1;
        }
        mine[kInitialised] = stages.hostReads(kInitialised);
        if (Brevane_Register(kName, kNameLength, countText) != BREVANE_OK) {
            stages.hostFails();
            return 1;
        }
        mine[kIdle] = stages.hostReads(kIdle);
        for (std::uint64_t i = 0; i < messages; ++i) {
            if (Brevane_SendMsg(text.data(), textLength) != BREVANE_OK) {
                stages.hostFails();
                return 1;
            }
        }
        if (!waitUntil([&] { return textsReceived.load() >= messages; }, 60)) {
            stages.hostFails();
            return 1;
        }
        mine[kTraffic] = stages.hostReads(kTraffic);
        Brevane_UnRegister();
        return 0;
    });
    std::atomic<std::uint64_t> postsReceived{0};
    const ServicePeer service(
        [&postsReceived](const ServicePeer&, const TagIPCMessageItem&) { postsReceived.fetch_add(1); });
    std::array<double, kStages> servicePss{};
    if (!hosts.start() || !stages.serviceReads(kInitialised, servicePss[kInitialised]) ||
        !stages.serviceReads(kIdle, servicePss[kIdle])) {
        return failed("a host did not start or connect");
    }
    const std::vector<std::int32_t> connected = service.hostModules();
    if (connected.size() != static_cast<std::size_t>(hostCount)) {
        return failed("not every host connected");
    }
    // Round the hosts, so that every connection carries texts from the start.
    for (std::uint64_t i = 0; i < messages; ++i) {
        for (const std::int32_t host : connected) {
            if (!service.sendTextTo(host, text.data(), text.size())) {
                return failed("a text was refused");
            }
        }
    }
    const std::uint64_t allPosts = messages * static_cast<std::uint64_t>(hostCount);
    if (!waitUntil([&] { return postsReceived.load() >= allPosts; }, 60) ||
        !stages.serviceReads(kTraffic, servicePss[kTraffic]) || !hosts.join()) {
        return failed("posts or texts lost, or a host failed");
    }
    std::array<double, kStages> total = servicePss;
    const std::vector<double> readings = hostPss.copy();
    for (std::size_t i = 0; i < readings.size(); ++i) {
        total[i % kStages] += readings[i];
    }
    for (double reading : readings) {
        if (reading < 0) {
            return failed("no /proc/self/smaps_rollup");
        }
    }
    for (double reading : servicePss) {
        if (reading < 0) {
            return failed("no /proc/self/smaps_rollup");
        }
    }
    return Measurement{
        {(total[kTraffic] - total[kInitialised]) / hostCount, (total[kIdle] - total[kInitialised]) / hostCount}, {}};
}

}  // namespace bench

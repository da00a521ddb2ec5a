// The shared pool across real host processes over the real transport: hosts
// killed at any point give their slots back, nothing done to the pool file
// crashes or locks out a host, locks held by other processes hold up neither
// Init nor exit, and a slot whose endpoint someone else holds is passed over.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "VeltrosaSDK.h"
#include "e2e_support.h"
#include "scoped_runtime_dir.h"
#include "scoped_tsan_fork.h"

using namespace E2E;

namespace {

constexpr const char* kBitLine = "3 [VeltrosaSDK] GetModuleID, modulePool bit = ";
constexpr const char* kWordLine = "3 [VeltrosaSDK] GetModuleID, brevaneSdkModulePool = ";

class PoolEndToEnd : public ::testing::Test {
protected:
    std::string Dir() const { return runtimeDir_.Path() + "/veltrosa"; }
    std::string PoolPath() const { return Dir() + "/pool"; }

    TestSupport::ScopedRuntimeDir runtimeDir_;
};

void Kill(std::unique_ptr<Host>& host)
{
    host->Process().Kill();
    host->Process().Wait(5000ms);  // gone, and with it every lock it held
    host.reset();
}

}  // namespace

TEST_F(PoolEndToEnd, SixtyThreeKilledHostsAndOneLiveOneLeaveSixtyThreeSlots)
{
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < 64; ++i) {
        hosts.push_back(std::make_unique<Host>());
        ASSERT_EQ(hosts.back()->Init(), BREVANE_OK) << i;
    }
    const int liveSlot = hosts[17]->LastSlot();
    for (int i = 0; i < 64; ++i) {
        if (i != 17) {
            Kill(hosts[i]);
        }
    }
    std::set<int> slots;
    for (int i = 0; i < 63; ++i) {
        hosts.push_back(std::make_unique<Host>());
        ASSERT_EQ(hosts.back()->Init(), BREVANE_OK) << i;
        slots.insert(hosts.back()->LastSlot());
    }
    EXPECT_EQ(slots.size(), 63u);
    EXPECT_EQ(slots.count(liveSlot), 0u);
    EXPECT_EQ(hosts.back()->LastLogs().at(1), std::string(kWordLine) + "-1");  // all 64 held again
    Host extra;
    EXPECT_EQ(extra.Init(), BREVANE_ERR_NO_MODULE);
}

struct KillPoint {
    const char* name;
    // Brings the victim (slot 0, registered as "victim") to the point where it dies.
    void (*reach)(Service& service, Host& victim);
};

class KilledHosts : public PoolEndToEnd, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledHosts, GiveTheirSlotBackWhileOthersLive)
{
    Service service;
    auto victim = std::make_unique<Host>();
    ASSERT_EQ(victim->Init(), BREVANE_OK);
    ASSERT_EQ(victim->LastSlot(), 0);
    Host keeper;  // keeps the word alive, so only the kernel can free slot 0
    ASSERT_EQ(keeper.Init(), BREVANE_OK);
    ASSERT_EQ(keeper.LastSlot(), 1);
    GetParam().reach(service, *victim);
    Kill(victim);

    Host next;
    ASSERT_EQ(next.Init(), BREVANE_OK);
    EXPECT_EQ(next.LastSlot(), 0);
    EXPECT_EQ(next.LastLogs().at(1), std::string(kWordLine) + "3");
    ASSERT_TRUE(service.Command("answer 1"));
    EXPECT_EQ(next.Register("next"), BREVANE_OK);
    const std::optional<Item> connect = service.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->srcModuleId, 0x960000);
    EXPECT_EQ(connect->data.substr(0, 8), Hex("next"));
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledHosts,
    ::testing::Values(KillPoint{"InsideRegister",
                                [](Service& service, Host& victim) {
                                    ASSERT_TRUE(service.Command("answer none"));
                                    victim.Process().Write("register " + Hex("victim") + "\n");
                                    ASSERT_TRUE(service.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG"));
                                }},
                      KillPoint{"WhilePosting",
                                [](Service& service, Host& victim) {
                                    ASSERT_EQ(victim.Register("victim"), BREVANE_OK);
                                    std::string posts;
                                    // Small enough for every pipe on the way to take them
                                    // while nobody reads the service's output.
                                    for (int i = 0; i < 40; ++i) {
                                        posts += "send " + Hex(std::string(64, 'p')) + "\n";
                                    }
                                    victim.Process().Write(posts);
                                    ASSERT_TRUE(service.NextItem("MSG_BREVANE_SEND_MSG"));
                                }}),
    [](const ::testing::TestParamInfo<KillPoint>& row) { return std::string(row.param.name); });

TEST_F(PoolEndToEnd, ASlotClaimedOnAThreadThatEndedStaysHeldWhileItsProcessLives)
{
    Service service;
    Host first;
    ASSERT_EQ(first.Run("init-on-thread"), BREVANE_OK);
    ASSERT_EQ(first.LastSlot(), 0);
    Host second;
    ASSERT_EQ(second.Init(), BREVANE_OK);
    EXPECT_EQ(second.LastSlot(), 1);
    // Slot 0 was not taken from the live host and given back (its bit stays).
    EXPECT_EQ(second.LastLogs().at(1), std::string(kWordLine) + "3");
    ASSERT_EQ(first.Register("first"), BREVANE_OK);
    ASSERT_TRUE(service.Command("send 0x960000 6869"));
    EXPECT_TRUE(first.Next("text 6869"));
}

#if !defined(_WIN32)  // the word is a file only on POSIX; Windows keeps it in the DLL's section
namespace {

void WriteWord(const std::string& path, std::uint64_t word)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(reinterpret_cast<const char*>(&word), sizeof word);
}

// Holds the lock file of an endpoint as a live listener would, without any pool.
class EndpointSquatter {
public:
    EndpointSquatter(const std::string& dir, int moduleId)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/ipc-%x.lock", static_cast<unsigned>(moduleId));
        ::mkdir(dir.c_str(), 0700);
        fd_ = ::open((dir + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~EndpointSquatter()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace

TEST_F(PoolEndToEnd, RandomPoolWordsLeaveInitTheLowestSlotNoLiveHostHolds)
{
    std::vector<std::unique_ptr<Host>> keepers;
    for (int i = 0; i < 4; ++i) {
        keepers.push_back(std::make_unique<Host>());
        ASSERT_EQ(keepers.back()->Init(), BREVANE_OK);
    }
    std::mt19937_64 random(8);
    std::vector<std::uint64_t> words{0, ~0ull, 0xF, ~0xFull};
    for (int i = 0; i < 24; ++i) {
        words.push_back(random());
    }
    Host host;
    for (const std::uint64_t word : words) {
        WriteWord(PoolPath(), word);
        ASSERT_EQ(host.Init(), BREVANE_OK) << std::hex << word;
        EXPECT_EQ(host.LastSlot(), 4) << std::hex << word;
        // The live holders' bits are back in the word, whatever it read before.
        EXPECT_EQ(host.LastLogs().at(1), kWordLine + std::to_string(static_cast<int>(static_cast<std::uint32_t>(word | 0x1F))))
            << std::hex << word;
        host.UnRegister();
    }
}

TEST_F(PoolEndToEnd, AnEndpointHeldOutsideThePoolIsPassedOver)
{
    EndpointSquatter squatter(Dir(), 0x960000);
    ASSERT_TRUE(squatter.Held());
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    // Only the slot finally taken is logged, and slot 0 is not left set.
    EXPECT_EQ(host.LastLogs(), (std::vector<std::string>{std::string(kBitLine) + "1", std::string(kWordLine) + "2"}));
    EXPECT_EQ(host.Register("beside"), BREVANE_OK);
    const std::optional<Item> connect = service.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->srcModuleId, 0x970000);
}

TEST_F(PoolEndToEnd, AllEndpointsHeldOutsideThePoolGiveNoModule)
{
    std::vector<std::unique_ptr<EndpointSquatter>> squatters;
    for (int slot = 0; slot < 64; ++slot) {
        squatters.push_back(std::make_unique<EndpointSquatter>(Dir(), (slot + 150) << 16));
        ASSERT_TRUE(squatters.back()->Held());
    }
    Host host;
    EXPECT_EQ(host.Init(), BREVANE_ERR_NO_MODULE);
    EXPECT_TRUE(host.LastLogs().empty());
    squatters.pop_back();
    EXPECT_EQ(host.Init(), BREVANE_OK);
    EXPECT_EQ(host.LastLogs(), (std::vector<std::string>{std::string(kBitLine) + "63", std::string(kWordLine) + "0"}));
}

struct Damage {
    const char* name;
    void (*apply)(const std::string& path);
};

class DamagedPoolFile : public PoolEndToEnd, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedPoolFile, CrashesNoHostAndLocksOutNone)
{
    Service service;
    Host first;
    ASSERT_EQ(first.Init(), BREVANE_OK);
    ASSERT_EQ(first.Register("first"), BREVANE_OK);
    GetParam().apply(PoolPath());
    // The register's pool line, a claim and a release after the damage.
    EXPECT_EQ(first.Register("first"), BREVANE_OK);
    Host second;
    ASSERT_EQ(second.Init(), BREVANE_OK);
    EXPECT_EQ(second.LastSlot(), 1);
    EXPECT_EQ(second.Register("second"), BREVANE_OK);
    first.UnRegister();
    ASSERT_FALSE(first.LastLogs().empty());
    EXPECT_EQ(first.LastLogs().back().rfind("3 [VeltrosaSDK] Release mmoduleid, brevaneSdkModulePool = ", 0), 0u);
    EXPECT_EQ(first.Send("after"), BREVANE_ERR_IPC);  // alive, without a client
    EXPECT_EQ(second.Send("still here"), BREVANE_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedPoolFile,
    ::testing::Values(Damage{"TruncatedToZero", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
                      Damage{"Removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
                      Damage{"Replaced",
                             [](const std::string& path) {
                                 const std::string junk = path + ".new";
                                 std::ofstream(junk) << "junk";
                                 ASSERT_EQ(::rename(junk.c_str(), path.c_str()), 0);
                             }}),
    [](const ::testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

struct HeldLock {
    const char* name;
    // Takes a lock another process could hold on the pool's files; the
    // descriptor stays open (and the lock held) until the test ends.
    int (*take)(const std::string& dir);
};

class LocksHeldElsewhere : public PoolEndToEnd, public ::testing::WithParamInterface<HeldLock> {};

TEST_P(LocksHeldElsewhere, HoldUpNeitherInitNorExit)
{
    Host holder;  // the word is in use, so nobody may treat it as fresh
    ASSERT_EQ(holder.Init(), BREVANE_OK);
    const int fd = GetParam().take(Dir());
    ASSERT_GE(fd, 0);
    Host host;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Init(), BREVANE_OK);
    EXPECT_EQ(host.LastSlot(), 1);
    host.Process().Write("exit\n");
    EXPECT_EQ(host.Process().Wait(5000ms), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LocksHeldElsewhere,
    ::testing::Values(HeldLock{"PoolLockFile",
                               [](const std::string& dir) {
                                   const int fd = ::open((dir + "/pool.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                                   return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? fd : -1;
                               }},
                      HeldLock{"PoolFileFlock",
                               [](const std::string& dir) {
                                   const int fd = ::open((dir + "/pool").c_str(), O_RDWR | O_CLOEXEC);
                                   return fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? fd : -1;
                               }},
                      HeldLock{"PoolWordBytes",
                               [](const std::string& dir) {
                                   // As a process stopped in the middle of a claim holds them.
                                   const int fd = ::open((dir + "/pool").c_str(), O_RDWR | O_CLOEXEC);
                                   struct flock lock {};
                                   lock.l_type = F_WRLCK;
                                   lock.l_whence = SEEK_SET;
                                   lock.l_start = 0;
                                   lock.l_len = 8;
                                   return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? fd : -1;
                               }}),
    [](const ::testing::TestParamInfo<HeldLock>& row) { return std::string(row.param.name); });

TEST_F(PoolEndToEnd, AForkedChildKeepsNoDescriptorOfThePoolAndClaimsItsOwnSlot)
{
    std::optional<Host> started;
    {
        const TestSupport::ScopedTsanForkAllowed forkable;
        started.emplace();
    }
    Host& host = *started;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    // The child's result: descriptors on the pool file it inherited, then
    // whether its own Init took slot 1.
    EXPECT_EQ(host.Run("fork-pool " + PoolPath()), 0);
}
#endif

// The pool word's file: zero for the first holder, shared by every holder,
// gone with the last; never mapped, so nothing done to the file can fault a
// holder; holds that die with their process; locks of other processes only
// ever tried; and no descriptor of it left in a forked child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "child_exit.h"
#include "module_pool.h"
#include "fork_while_opening.h"
#include "open_descriptors.h"
#include "pool_file_layout.h"
#include "pool_neighbours.h"
#include "pool_word.h"
#include "scoped_runtime_dir.h"

using namespace BrevaneSDK;
using namespace std::chrono_literals;

namespace {

class PoolWordTest : public ::testing::Test {
protected:
    std::string Dir() const { return runtimeDir_.Path() + "/veltrosa"; }
    std::string PoolPath() const { return Dir() + "/pool"; }
    bool PoolFileExists() const
    {
        struct stat info {};
        return ::lstat(PoolPath().c_str(), &info) == 0;
    }
    void WritePoolFile(std::uint64_t value) const
    {
        ::mkdir(Dir().c_str(), 0700);
        std::ofstream out(PoolPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }

    TestSupport::ScopedRuntimeDir runtimeDir_;
    PoolWord word_;  // this process's attachment
};

// A separate process holding the word, and the given slots, until killed.
class Holder {
public:
    explicit Holder(std::uint64_t slots)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            PoolWord own;
            bool held = true;
            for (int slot = 0; slot < kPoolSlots; ++slot) {
                if ((slots & SlotBit(slot)) != 0) {
                    held = own.Hold(slot) && held;
                }
            }
            own.SetBits(slots);
            const char status = held ? 'y' : 'n';
            (void)!::write(ready[1], &status, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char status = 'n';
        attached_ = ::read(ready[0], &status, 1) == 1 && status == 'y';
        ::close(ready[0]);
    }
    ~Holder() { Kill(); }
    bool Attached() const { return attached_; }
    void Kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

}  // namespace

TEST_F(PoolWordTest, FirstHolderStartsFromZeroInAPrivateFile)
{
    WritePoolFile(0xDEADBEEFull);  // left behind by processes that are all gone
    EXPECT_EQ(word_.Read(), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(PoolPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 8);
}

TEST_F(PoolWordTest, HoldersShareOneWordAndTheLastRemovesIt)
{
    Holder holder(0x5);
    ASSERT_TRUE(holder.Attached());
    EXPECT_EQ(word_.Read(), 0x5u);
    EXPECT_EQ(word_.SetBits(0x30), 0x35u);
    word_.Detach();
    EXPECT_TRUE(PoolFileExists());  // the holder still uses it
    holder.Kill();
    EXPECT_EQ(word_.Read(), 0u);  // the killed holder kept nothing alive
    word_.Detach();
    EXPECT_FALSE(PoolFileExists());
}

TEST_F(PoolWordTest, AKilledHoldersSlotsAreFreeAndALiveOnesAreNot)
{
    Holder live(0x1);
    ASSERT_TRUE(live.Attached());
    {
        Holder killed(0x6);
        ASSERT_TRUE(killed.Attached());
        EXPECT_FALSE(word_.Hold(1));
    }
    EXPECT_EQ(word_.Read(), 0x7u);  // the dead holder's bits stay, and are stale
    EXPECT_FALSE(word_.Hold(0));
    EXPECT_TRUE(word_.Hold(1));
    EXPECT_TRUE(word_.Hold(2));
    EXPECT_FALSE(word_.Hold(2));  // held already, by this attachment
}

TEST_F(PoolWordTest, NothingDoneToTheFileFaultsAHolder)
{
    struct Damage {
        const char* name;
        void (*apply)(const std::string& path);
    };
    const Damage damages[] = {
        {"truncated", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
        {"shortened", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 3), 0); }},
        {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        {"replaced", [](const std::string& path) {
             const std::string junk = path + ".new";
             std::ofstream(junk) << "not a pool word at all";
             ASSERT_EQ(::rename(junk.c_str(), path.c_str()), 0);
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        Holder other(0x2);
        ASSERT_TRUE(other.Attached());
        ASSERT_EQ(ClaimLowestFreeSlot(word_), 0);
        damage.apply(PoolPath());
        // The holder reads, claims more and releases on the file it holds.
        (void)word_.Read();
        EXPECT_EQ(ClaimLowestFreeSlot(word_), 2);
        EXPECT_EQ(word_.Read() & 0x5, 0x5u);
        ReleaseSlot(word_, 2);
        ReleaseSlot(word_, 0);
        // Holding nothing, it joins whatever the path holds now.
        PoolTest::PoolNeighbours newcomer;
        EXPECT_EQ(word_.Read(), newcomer.Load());
        word_.Detach();
    }
}

TEST_F(PoolWordTest, LocksOfAStuckProcessAreOnlyTried)
{
    // A process stopped in the middle of a change holds the word and the
    // users' byte for as long as it likes; ours are bounded attempts.
    WritePoolFile(0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(PoolPath().c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = kPoolSlotBytes;
        const char held = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!::write(pipeFds[1], &held, 1);
        for (;;) {
            ::pause();
        }
    }
    char held = 'n';
    ASSERT_EQ(::read(pipeFds[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ClaimLowestFreeSlot(word_), 0);
    EXPECT_EQ(word_.Read(), 0x1u);
    ReleaseSlot(word_, 0);
    word_.Detach();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(PoolFileExists());  // not known to be the last: left in place
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(PoolWordTest, ForkedChildKeepsNoDescriptorAndHoldsSlotsOfItsOwn)
{
    ASSERT_EQ(ClaimLowestFreeSlot(word_), 0);
    ASSERT_EQ(TestSupport::DescriptorsOn(PoolPath()), 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = TestSupport::DescriptorsOn(PoolPath()) == 0 ? 0 : 1;
        // The parent's hold is not the child's: it neither lets it go nor keeps it.
        ReleaseSlot(word_, 0);
        failures |= word_.Read() == 0x1u ? 0 : 2;
        failures |= ClaimLowestFreeSlot(word_) == 1 ? 0 : 4;
        failures |= word_.Read() == 0x3u ? 0 : 8;
        ReleaseSlot(word_, 1);
        word_.Detach();  // not the last: the parent still holds the word
        TestSupport::ExitChild(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(word_.Read(), 0x1u);
    EXPECT_TRUE(PoolFileExists());
    PoolTest::PoolNeighbours other;
    EXPECT_EQ(ClaimLowestFreeSlot(other.Word()), 1);  // slot 0 is still the parent's
}

TEST_F(PoolWordTest, RefusesASymlinkInPlaceOfThePoolFile)
{
    ::mkdir(Dir().c_str(), 0700);
    const std::string target = runtimeDir_.Path() + "/elsewhere";
    std::ofstream(target).put('x');
    ASSERT_EQ(::symlink(target.c_str(), PoolPath().c_str()), 0);
    EXPECT_FALSE(word_.Hold(0));
    EXPECT_EQ(ClaimLowestFreeSlot(word_), kPoolSlots);
}

TEST_F(PoolWordTest, RefusesAPoolFileOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the file to another user";
    }
    WritePoolFile(0);
    ASSERT_EQ(::chown(PoolPath().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(word_.Hold(0));
}

TEST_F(PoolWordTest, RefusesAnUnsafeRuntimeDirectory)
{
    ::mkdir(Dir().c_str(), 0700);
    ASSERT_EQ(::chmod(Dir().c_str(), 0777), 0);
    EXPECT_FALSE(word_.Hold(0));
}

// A child forked while another thread attaches to the word must not keep that
// attachment's descriptor: the holds taken on it afterwards would then live
// on in the child, after their holder let go (or died), as long as the child.
TEST_F(PoolWordTest, ChildForkedWhileAnotherThreadAttachesKeepsNeitherDescriptorNorSlot)
{
    static std::string poolPath;  // for the children, which must not allocate
    poolPath = PoolPath();
    PoolWord keeper;  // another user: the file stays, and holds on it count
    ASSERT_EQ(keeper.Read(), 0u);
    std::atomic<int> attaches{0};
    const auto result = TestSupport::ForkWhileOpening(
        400,
        [&](const std::atomic<bool>& stop) {
            while (!stop) {
                // A child holds copies of the descriptors for a moment, until
                // its fork handler closes them: a hold may fail meanwhile.
                PoolWord attachment;
                (void)attachment.Hold(0);
                attachment.Detach();
                ++attaches;
            }
        },
        [] {
            return TestSupport::DescriptorsWhere([](const char* target) { return poolPath == target; }) == 0 ? 0 : 1;
        },
        [&] {
            // Every holder has let go; the children still live.
            PoolWord fresh;
            const bool free = fresh.Hold(0);
            fresh.Detach();
            return free;
        });
    std::printf("%d forks during %d attaches\n", result.forked, attaches.load());
    ASSERT_EQ(result.forked, 400);
    EXPECT_EQ(result.failedChildren, 0) << "children that kept a descriptor of the pool file";
    EXPECT_TRUE(result.checkedWhileAlive) << "slot 0 stayed held by a child after its holder let go";
}

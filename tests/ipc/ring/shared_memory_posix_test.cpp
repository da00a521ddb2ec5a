// The POSIX side of the ring's seam: what a peer may pass instead of a
// sealed memfd or an eventfd is refused before anything is mapped, a child
// forked without exec holds neither the mapping nor the descriptors, and the
// ring with its doorbells carries bodies between two processes without
// losing a wake-up.
#include "child_exit.h"
#include "ring/byte_ring.h"
#include "ring/shared_memory.h"
#include "two_process_traffic.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace VeltrosaIPC::Ring;

namespace {

// Taken from the shared traffic header, so that the child's ring in the last test and the
// hand-made memfds here agree on one size.
constexpr std::size_t kCapacity = RingTest::kTrafficCapacity;
constexpr std::size_t kSize = RegionSize(kCapacity);

// An absolute point in time, so it is computed anew for each call; one value kept for a whole test
// would shrink from step to step. Ten seconds only bound a hang, as the steps that use it should
// end at once.
Deadline Soon()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// ends[0] sends and ends[1] receives. The destructor skips negative ends, so a test that closes an
// end by hand must set it to -1, or the number is closed twice and may by then belong to another
// descriptor. Copying is off for the same reason.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~SocketPair()
    {
        for (int end : ends) {
            if (end >= 0) {
                ::close(end);
            }
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    PeerLink Sender() const { return PeerLink{ends[0]}; }
    PeerLink Receiver() const { return PeerLink{ends[1]}; }
    int ends[2] = {-1, -1};
};

// Counts the entries of /proc/self/fd. With 0, 1, 2 and a socket pair open it lists six, the sixth
// being the directory stream itself, and returns 5. The number serves only for comparing before
// with after; -1 means the directory could not be opened.
int OpenDescriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // Leaves out the entries "." and "..", which are no descriptors.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own
}

// Sends `fds` (any number) with `bytes` bytes, as a peer may.
void SendRaw(int socket, const std::vector<int>& fds, std::size_t bytes = 1, unsigned char byte = 'R')
{
    std::vector<unsigned char> data(bytes, byte);
    iovec part{data.data(), data.size()};
    // Room for at least one descriptor keeps the buffer from being empty; without descriptors it
    // is not attached to the message at all.
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control.data();
        // CMSG_SPACE counts the padding after the data, CMSG_LEN below does not: for one int on
        // 64-bit Linux 24 bytes against 20.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* attached = CMSG_FIRSTHDR(&message);
        attached->cmsg_level = SOL_SOCKET;
        attached->cmsg_type = SCM_RIGHTS;
        attached->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(attached), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an error that the assertion reports, where SIGPIPE
    // would end the whole test program. The kernel holds its own reference to what was sent, so
    // callers may close their descriptors right afterwards.
    ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes));
}

// The size is set before the seals, because F_SEAL_GROW would make ftruncate fail. The caller owns
// the result. The name "test-region" matters: BadHandoff finds leftover descriptors by it.
int MemfdOfSize(std::size_t size, int seals)
{
    const int fd = ::memfd_create("test-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (seals != 0) {
        EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The descriptor is made by a function so that it is opened only when its case runs.
struct RegionCase {
    const char* name;
    std::function<int()> make;  // what the peer passes
};

// The set Adopt accepts. Without F_SEAL_SHRINK the peer could cut the file after it was mapped,
// and a touch beyond the new end would raise SIGBUS; F_SEAL_SEAL closes the set to further seals.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// ShrinkableOnly, GrowableOnly and SealsCanBeRemoved each lack exactly one seal of kSeals, the
// last one F_SEAL_SEAL. The two size cases carry the full set and are 4096 bytes off, so nothing
// but the size can be the reason there.
const RegionCase kRefusedRegions[] = {
    {"Unsealed", [] { return MemfdOfSize(kSize, 0); }},
    {"ShrinkableOnly", [] { return MemfdOfSize(kSize, F_SEAL_GROW | F_SEAL_SEAL); }},
    {"GrowableOnly", [] { return MemfdOfSize(kSize, F_SEAL_SHRINK | F_SEAL_SEAL); }},
    {"SealsCanBeRemoved", [] { return MemfdOfSize(kSize, F_SEAL_SHRINK | F_SEAL_GROW); }},
    {"SealedAgainstWrites", [] { return MemfdOfSize(kSize, kSeals | F_SEAL_WRITE); }},
    {"SmallerThanAgreed", [] { return MemfdOfSize(kSize - 4096, kSeals); }},
    {"LargerThanAgreed", [] { return MemfdOfSize(kSize + 4096, kSeals); }},
    {"MemfdWithoutSealing",
     [] {
         // A memfd made without MFD_ALLOW_SEALING starts with F_SEAL_SEAL set, so the missing
         // seals can never be added.
         const int fd = ::memfd_create("test-region", MFD_CLOEXEC);
         EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
         return fd;
     }},
    {"RegularFile",
     [] {
         FILE* file = std::tmpfile();
         // fclose closes the stream's own descriptor; the duplicate keeps the nameless file alive.
         const int fd = ::dup(::fileno(file));
         std::fclose(file);
         EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
         return fd;
     }},
    {"Pipe",
     [] {
         int ends[2];
         EXPECT_EQ(::pipe(ends), 0);
         ::close(ends[1]);
         return ends[0];
     }},
};

class RefusedRegion : public ::testing::TestWithParam<RegionCase> {};

// The test's own copy is closed before the count, while the sent one is still in the socket's
// queue and in no descriptor table. If Adopt took it out and kept it open, the second count would
// be one higher.
TEST_P(RefusedRegion, IsNotMapped)
{
    SocketPair link;
    const int fd = GetParam().make();
    SendRaw(link.ends[0], {fd});
    ::close(fd);
    const int before = OpenDescriptors();
    // Starts as a value the test does not expect, so the check passes only if Adopt wrote the
    // error itself.
    SeamError error = SeamError::None;
    SharedRegion region = SharedRegion::Adopt(link.Receiver(), 0, kSize, Soon(), error);
    EXPECT_FALSE(region);
    EXPECT_EQ(error, SeamError::Refused);
    EXPECT_EQ(OpenDescriptors(), before) << "the refused descriptor is closed";
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRegion, ::testing::ValuesIn(kRefusedRegions),
                         [](const ::testing::TestParamInfo<RegionCase>& param) { return param.param.name; });

// The counterpart to the refused cases: same helpers, same size, full seals. It shows that those
// fail for their one deviation and not because of how SendRaw passes things.
TEST(RingSeamPosix, SealedMemfdOfTheAgreedSizeIsTaken)
{
    SocketPair link;
    const int fd = MemfdOfSize(kSize, kSeals);
    SendRaw(link.ends[0], {fd});
    ::close(fd);
    SeamError error = SeamError::Failed;
    SharedRegion region = SharedRegion::Adopt(link.Receiver(), 0, kSize, Soon(), error);
    EXPECT_TRUE(region);
    EXPECT_EQ(error, SeamError::None);
}

struct HandoffCase {
    const char* name;
    std::function<void(int socket)> peer;
    SeamError expected;
};

// Wherever a descriptor is sent here it would be accepted alone with the byte 'R', so the wrong
// byte or the number of descriptors must cause the refusal. PeerClosed ends the stream, and
// Nothing leaves the deadline to run out.
const HandoffCase kBadHandoffs[] = {
    {"ByteWithoutDescriptor", [](int socket) { SendRaw(socket, {}); }, SeamError::Refused},
    {"WrongByte", [](int socket) { SendRaw(socket, {MemfdOfSize(kSize, kSeals)}, 1, 'X'); }, SeamError::Refused},
    {"TwoDescriptors",
     [](int socket) {
         SendRaw(socket, {MemfdOfSize(kSize, kSeals), MemfdOfSize(kSize, kSeals)});
     },
     SeamError::Refused},
    {"ManyDescriptors",
     [](int socket) {
         std::vector<int> fds;
         for (int i = 0; i < 8; ++i) {
             fds.push_back(MemfdOfSize(kSize, kSeals));
         }
         SendRaw(socket, fds);
     },
     SeamError::Refused},
    {"PeerClosed", [](int socket) { ::shutdown(socket, SHUT_WR); }, SeamError::Failed},
    {"Nothing", [](int) {}, SeamError::Timeout},
};

class BadHandoff : public ::testing::TestWithParam<HandoffCase> {};

TEST_P(BadHandoff, TakesNothingAndLeaksNothing)
{
    SocketPair link;
    // Counted before the peer acts, so neither its descriptors nor those Adopt receives are
    // included.
    const int before = OpenDescriptors();
    GetParam().peer(link.ends[0]);
    // The descriptors the peer made are its own; the test closes its copies.
    for (int fd = 0; fd < 1024; ++fd) {
        // Spares the standard streams and both ends of the link, and passes over numbers that are
        // not open.
        if (fd != link.ends[0] && fd != link.ends[1] && fd > 2 && ::fcntl(fd, F_GETFD) >= 0) {
            char path[64];
            char target[256] = {};
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            // The link of a memfd contains the name given at its creation. readlink writes no
            // terminator, hence the zeroed buffer and the one byte held back.
            if (::readlink(path, target, sizeof target - 1) > 0 && std::strstr(target, "test-region") != nullptr) {
                ::close(fd);
            }
        }
    }
    SeamError error = SeamError::None;
    // Short, because the case Nothing waits it out in full; in the others the data or the end of
    // the stream is already there.
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    SharedRegion region = SharedRegion::Adopt(link.Receiver(), 0, kSize, deadline, error);
    EXPECT_FALSE(region);
    EXPECT_EQ(error, GetParam().expected);
    EXPECT_EQ(OpenDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadHandoff, ::testing::ValuesIn(kBadHandoffs),
                         [](const ::testing::TestParamInfo<HandoffCase>& param) { return param.param.name; });

// The write end of a pipe takes writes as an eventfd does, so being writable must not be enough.
TEST(RingSeamPosix, DoorbellRefusesWhatIsNoEventfd)
{
    SocketPair link;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    SendRaw(link.ends[0], {ends[1]});
    ::close(ends[0]);
    ::close(ends[1]);
    SeamError error = SeamError::None;
    Doorbell bell = Doorbell::Adopt(link.Receiver(), 0, Soon(), error);
    EXPECT_FALSE(bell);
    EXPECT_EQ(error, SeamError::Refused);
}

TEST(RingSeamPosix, DescriptorsAreCloseOnExec)
{
    SocketPair link;
    SeamError error = SeamError::Failed;
    SharedRegion region = SharedRegion::Create(kSize, error);
    Doorbell bell = Doorbell::Create(error);
    ASSERT_TRUE(region);
    ASSERT_TRUE(bell);
    EXPECT_NE(::fcntl(static_cast<int>(bell.Waitable()), F_GETFD) & FD_CLOEXEC, 0);
    Token token = 0;
    ASSERT_TRUE(bell.HandTo(link.Sender(), token, Soon(), error));
    Doorbell taken = Doorbell::Adopt(link.Receiver(), token, Soon(), error);
    ASSERT_TRUE(taken);
    // FD_CLOEXEC belongs to the single descriptor and does not travel over the socket, so the
    // receiving side has to set it again. O_NONBLOCK belongs to the open file, which both
    // descriptors share.
    EXPECT_NE(::fcntl(static_cast<int>(taken.Waitable()), F_GETFD) & FD_CLOEXEC, 0) << "received close-on-exec";
    EXPECT_NE(::fcntl(static_cast<int>(taken.Waitable()), F_GETFL) & O_NONBLOCK, 0);
}

// A child forked without exec holds neither the mapping (MADV_DONTFORK) nor
// the descriptors (the library's fork handler), and letting the inherited
// objects go there touches nothing of the child's.
TEST(RingSeamPosix, ForkedChildInheritsNeitherMappingNorDescriptors)
{
    SeamError error = SeamError::Failed;
    // Held by pointer so that the child can destroy both objects at a chosen moment and look at
    // its memory afterwards.
    auto region = std::make_unique<SharedRegion>(SharedRegion::Create(kSize, error));
    auto bell = std::make_unique<Doorbell>(Doorbell::Create(error));
    ASSERT_TRUE(*region);
    ASSERT_TRUE(*bell);
    std::memset(region->Base(), 0x77, 64);
    // The address and the descriptor number are noted before the fork, as the child's objects need
    // not give them any more.
    void* const base = region->Base();
    const int bellFd = static_cast<int>(bell->Waitable());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        // msync on an address range that is not mapped fails with ENOMEM.
        if (::msync(base, kSize, MS_ASYNC) == 0 || errno != ENOMEM) {
            // Each failed check has its own exit code, which the parent's message explains. The
            // child must end here and not return into the test runner, or it would go on with the
            // remaining tests.
            TestSupport::ExitChild(1);
        }
        if (::fcntl(bellFd, F_GETFD) != -1) {
            TestSupport::ExitChild(2);
        }
        if (bell->Ring() || bell->Waitable() != -1) {
            TestSupport::ExitChild(3);
        }
        // Something of the child's own at the old address survives the
        // inherited region going.
        void* mine =
            ::mmap(base, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // MAP_FIXED_NOREPLACE fails if the range is taken; a kernel that does not know the flag
        // may choose another address. The comparison catches both.
        if (mine != base) {
            TestSupport::ExitChild(4);
        }
        static_cast<unsigned char*>(mine)[0] = 1;
        region.reset();
        bell.reset();
        // msync succeeds only while the page is mapped, so 5 means that destroying the inherited
        // region removed the child's new page.
        TestSupport::ExitChild(::msync(base, 4096, MS_ASYNC) == 0 ? 0 : 5);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapping inherited, 2: descriptor inherited, 3: doorbell usable, "
                                         "4: address not free, 5: the child's mapping was removed";
    EXPECT_EQ(static_cast<unsigned char*>(region->Base())[0], 0x77) << "the parent's mapping is untouched";
}

// The ring with both doorbells between this process and a forked child
// that took them over the socket: every body arrives in order, and no wait
// ends by its limit instead of a ring.
TEST(RingSeamPosix, RingCarriesBodiesBetweenTwoProcessesWithoutLostWakeUps)
{
    // Made before the fork so that both processes have it. Region and doorbells are created only
    // after the fork, so the child can get them by no way but the socket.
    SocketPair link;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::close(link.ends[0]);
        // Keeps the destructor from closing the number again. Without the child's copy of the
        // sending end, the stream ends for it once the parent is gone.
        link.ends[0] = -1;
        SeamError error = SeamError::Failed;
        SharedRegion region = SharedRegion::Adopt(link.Receiver(), 0, kSize, Soon(), error);
        // The order must match the HandTo calls below. Both doorbells are eventfds, so a swap
        // would go unnoticed here and each side would sleep on the wrong one.
        Doorbell data = Doorbell::Adopt(link.Receiver(), 0, Soon(), error);
        Doorbell space = Doorbell::Adopt(link.Receiver(), 0, Soon(), error);
        RingView view;
        if (!region || !data || !space || !RingView::Attach(region.Base(), region.size(), view)) {
            TestSupport::ExitChild(10);
        }
        RingConsumer consumer(view, RingTest::kTrafficMaxBody);
        TestSupport::ExitChild(RingTest::ConsumeTraffic(consumer, data, space));
    }
    ASSERT_GT(pid, 0);
    SeamError error = SeamError::Failed;
    SharedRegion region = SharedRegion::Create(kSize, error);
    Doorbell data = Doorbell::Create(error);
    Doorbell space = Doorbell::Create(error);
    RingView view;
    // The ring is laid out before the region is handed over, so a child that has the region can
    // attach at once.
    ASSERT_TRUE(RingView::Format(region.Base(), region.size(), kCapacity, view));
    Token token = 0;
    ASSERT_TRUE(region.HandTo(link.Sender(), token, Soon(), error));
    ASSERT_TRUE(data.HandTo(link.Sender(), token, Soon(), error));
    ASSERT_TRUE(space.HandTo(link.Sender(), token, Soon(), error));

    RingProducer producer(view, RingTest::kTrafficMaxBody);
    EXPECT_EQ(RingTest::ProduceTraffic(producer, data, space), 0) << "21: broken, 24: slept on free space";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: nothing taken over, 11/12: wrong body, 13: broken, 14: slept on a record";
}

}  // namespace

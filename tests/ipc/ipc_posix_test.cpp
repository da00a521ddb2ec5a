// The POSIX side of the IPC library: the private runtime directory, endpoint
// files and their locks, peer credentials, hostile input on a raw socket,
// a full listen backlog, descriptors, and fork.
#include "IPCMessage.h"
#include "client_core.h"
#include "raw_unix_socket.h"
#include "frame.h"
#include "ipc_inbox.h"
#include "ipc_test_peer_process.h"
#include "runtime_dir.h"
#include "transport.h"
#include "write_all.h"
#include "child_exit.h"
#include "scoped_runtime_dir.h"
#include "fork_while_opening.h"
#include "open_descriptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// The fork tests start threads in the child of a multi-threaded process.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace ipctest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr int kSelf = 0x960000;
constexpr int kPeer = 0x970000;

using rawsocket::addressOf;
using rawsocket::connectTo;
using rawsocket::endpointPath;

bool sendAll(int fd, const Bytes& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the other end closes the connection within the timeout.
bool closedByPeer(int fd, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n > 0) {
            return false;  // nobody writes to a poster
        }
    }
}

Bytes frameBytes(ipcmsg::FrameKind kind, const TagIPCMessageItem& item, const std::string& body)
{
    unsigned char header[ipcmsg::kFrameHeaderSize];
    ipcmsg::encodeFrameHeader(kind, 0, item, header);
    Bytes bytes(sizeof header + body.size());
    std::memcpy(bytes.data(), header, sizeof header);
    if (!body.empty()) {
        std::memcpy(bytes.data() + sizeof header, body.data(), body.size());
    }
    return bytes;
}

Bytes postFrame(int msgId, const std::string& body)
{
    TagIPCMessageItem item = makeItem(kSelf, kPeer, msgId);
    item.dataLen = static_cast<std::int32_t>(body.size());
    return frameBytes(ipcmsg::FrameKind::Post, item, body);
}

int openDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(dir);
        --count;  // the directory's own descriptor
    }
    return count;
}

// Open descriptors of the kinds the IPC library uses: sockets, event
// descriptors and endpoint lock files (the test support itself uses pipes).
int libraryDescriptors()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        const bool lockFile = target.size() > 5 && target.compare(target.size() - 5, 5, ".lock") == 0;
        count += (target.rfind("socket:", 0) == 0 || target.find("eventfd") != std::string::npos || lockFile) ? 1 : 0;
    }
    return count;
}

class IpcPosix : public ::testing::Test {
protected:
    testsupport::ScopedRuntimeDir runtimeDir_;
};

// ---------------------------------------------------------------- runtime directory

TEST_F(IpcPosix, RuntimeDirectoryIsCreatedPrivateAndRefusedOtherwise)
{
    const std::string expected = runtimeDir_.path() + "/veltrosa";
    ASSERT_EQ(ipcmsg::userRuntimeDirectory(), expected);
    struct stat info {};
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    struct Case {
        const char* name;
        void (*spoil)(const std::string& path, const std::string& parent);
        const char* reason;  // what the refusal says (the start of it)
        int systemError;
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"group may enter", [](const std::string& path, const std::string&) { ::chmod(path.c_str(), 0710); },
         "is open to group or others (mode 0710, it must be 0700)", EACCES},
        {"others may read", [](const std::string& path, const std::string&) { ::chmod(path.c_str(), 0704); },
         "is open to group or others (mode 0704", EACCES},
        {"a symlink to a private directory",
         [](const std::string& path, const std::string& parent) {
             fs::remove_all(path);
             fs::create_directory(parent + "/elsewhere");
             ::chmod((parent + "/elsewhere").c_str(), 0700);
             fs::create_directory_symlink(parent + "/elsewhere", path);
         },
         "is a symbolic link", ELOOP},
        {"a plain file",
         [](const std::string& path, const std::string&) {
             fs::remove_all(path);
             std::fclose(std::fopen(path.c_str(), "w"));
         },
         "is not a directory", ENOTDIR},
        {"owned by someone else",
         [](const std::string& path, const std::string&) {
             if (::chown(path.c_str(), 65534, 65534) != 0) {
                 ::chmod(path.c_str(), 0755);  // not root: spoil it another way
             }
         },
         root ? "belongs to uid 65534, not to this user (uid 0)" : "is open to group or others (mode 0755", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(runtimeDir_.path() + "/elsewhere");
        fs::remove_all(expected);
        ASSERT_EQ(ipcmsg::userRuntimeDirectory(), expected);  // fresh again
        c.spoil(expected, runtimeDir_.path());
        EXPECT_EQ(ipcmsg::userRuntimeDirectory(), "");
        ipcmsg::RuntimeDirectoryProblem problem;
        EXPECT_EQ(ipcmsg::userRuntimeDirectory(&problem), "");
        EXPECT_EQ(problem.path, expected);
        EXPECT_EQ(problem.reason.rfind(c.reason, 0), 0u) << problem.reason;
        EXPECT_EQ(problem.systemError, c.systemError);
        // The exception names the directory and its problem, and carries the cause.
        try {
            IPCMessageClient client(kSelf, false, false);
            ADD_FAILURE() << "listened without a private directory";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(expected + " " + c.reason), std::string::npos) << e.what();
            EXPECT_EQ(e.code().value(), c.systemError) << e.what();
        }
        fs::remove(expected);
    }

    // A directory that cannot be made: its parent is missing.
    const std::string missing = runtimeDir_.path() + "/missing";
    ::setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
    ipcmsg::RuntimeDirectoryProblem problem;
    EXPECT_EQ(ipcmsg::userRuntimeDirectory(&problem), "");
    EXPECT_EQ(problem.path, missing + "/veltrosa");
    EXPECT_EQ(problem.reason, "cannot be created");
    EXPECT_EQ(problem.systemError, ENOENT);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.path().c_str(), 1);
}

namespace {

// The places the rule looks at without XDG_RUNTIME_DIR, inside the test's own
// directory: the users' session directories and HOME.
struct RuleSandbox {
    explicit RuleSandbox(const std::string& root)
        : sessions(root + "/run-user"), session(sessions + "/" + std::to_string(::geteuid())), home(root + "/home"),
          made(fs::create_directory(sessions) && fs::create_directory(home)), homeVariable("HOME", home.c_str())
    {
        ipcmsg::setSessionRootForTests(sessions.c_str());
    }
    ~RuleSandbox() { ipcmsg::setSessionRootForTests(nullptr); }
    RuleSandbox(const RuleSandbox&) = delete;
    RuleSandbox& operator=(const RuleSandbox&) = delete;

    const std::string sessions;
    const std::string session;
    const std::string home;
    const bool made;
    testsupport::ScopedVariable homeVariable;
};

}  // namespace

// Without a usable XDG_RUNTIME_DIR: the user's session directory when it is
// truly theirs, else their home; never a place another user can make.
TEST_F(IpcPosix, RuntimeDirectoryWithoutTheVariableIsAPlaceOfTheUsersOwn)
{
    const std::string sandbox = runtimeDir_.path();
    const RuleSandbox places(sandbox);
    ASSERT_TRUE(places.made);
    const std::string& session = places.session;
    const std::string& home = places.home;

    enum class Where { Variable, Session, Home };
    enum class SessionDir { Missing, Own, OthersRead, OfAnotherUser, GroupWrites, AllWrite, Symlink };
    struct Case {
        const char* name;
        const char* variable;  // XDG_RUNTIME_DIR; null: unset
        SessionDir sessionDir;
        Where expected;
    };
    const Case cases[] = {
        {"absolute variable", sandbox.c_str(), SessionDir::Own, Where::Variable},
        {"unset, own session directory", nullptr, SessionDir::Own, Where::Session},
        {"relative, own session directory", "relative/dir", SessionDir::Own, Where::Session},
        {"empty, own session directory", "", SessionDir::Own, Where::Session},
        {"unset, session directory that others may read", nullptr, SessionDir::OthersRead, Where::Session},
        {"unset, no session directory", nullptr, SessionDir::Missing, Where::Home},
        {"relative, no session directory", "relative/dir", SessionDir::Missing, Where::Home},
        {"session directory of another user", nullptr, SessionDir::OfAnotherUser, Where::Home},
        {"session directory the group may write to", nullptr, SessionDir::GroupWrites, Where::Home},
        {"session directory everyone may write to", nullptr, SessionDir::AllWrite, Where::Home},
        {"session directory a symlink to a private one of ours", nullptr, SessionDir::Symlink, Where::Home},
    };
    const auto makeDirectory = [](const std::string& path, ::mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sessionDir == SessionDir::OfAnotherUser && ::geteuid() != 0) {
            continue;  // only root can hand a directory to another user
        }
        std::error_code ignored;
        fs::remove_all(session, ignored);
        fs::remove_all(sandbox + "/elsewhere", ignored);
        fs::remove_all(sandbox + "/veltrosa", ignored);
        fs::remove_all(home + "/.cache", ignored);
        testsupport::ScopedVariable variable("XDG_RUNTIME_DIR", c.variable);
        switch (c.sessionDir) {
        case SessionDir::Missing:
            break;
        case SessionDir::Own:
            makeDirectory(session, 0700);
            break;
        case SessionDir::OthersRead:
            makeDirectory(session, 0755);
            break;
        case SessionDir::OfAnotherUser:
            makeDirectory(session, 0700);
            ASSERT_EQ(::chown(session.c_str(), 65534, 65534), 0);
            break;
        case SessionDir::GroupWrites:
            makeDirectory(session, 0770);
            break;
        case SessionDir::AllWrite:
            makeDirectory(session, 01777);
            break;
        case SessionDir::Symlink:
            makeDirectory(sandbox + "/elsewhere", 0700);
            fs::create_directory_symlink(sandbox + "/elsewhere", session);
            break;
        }
        const std::string expected = c.expected == Where::Variable  ? sandbox + "/veltrosa"
                                     : c.expected == Where::Session ? session + "/veltrosa"
                                                                    : home + "/.cache/veltrosa";
        EXPECT_EQ(ipcmsg::userRuntimeDirectory(), expected);
        struct stat info {};
        ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        if (c.expected != Where::Session) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(session + "/veltrosa")))
                << "made in a session directory not ours";
        }
        // And the endpoints live there.
        IPCMessageClient client(kSelf, false, false);
        EXPECT_TRUE(fs::exists(fs::symlink_status(expected + "/ipc-960000.sock")));
    }
}

// Without the variable, the problem reported is that of the place the rule
// ended on: a refused session directory's, not the home's it never tries; a
// refused ~/.cache/veltrosa is passed over for /tmp and not reported.
TEST_F(IpcPosix, RuntimeDirectoryProblemIsThatOfThePlaceTheRuleEndedOn)
{
    const std::string sandbox = runtimeDir_.path();
    const RuleSandbox places(sandbox);
    ASSERT_TRUE(places.made);
    const std::string& session = places.session;
    const std::string& home = places.home;
    testsupport::ScopedVariable variable("XDG_RUNTIME_DIR", nullptr);

    // The session directory is ours, its veltrosa too open.
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((session + "/veltrosa").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((session + "/veltrosa").c_str(), 0755), 0);
    ipcmsg::RuntimeDirectoryProblem problem;
    EXPECT_EQ(ipcmsg::userRuntimeDirectory(&problem), "");
    EXPECT_EQ(problem.path, session + "/veltrosa");
    EXPECT_EQ(problem.reason, "is open to group or others (mode 0755, it must be 0700)");
    EXPECT_EQ(problem.systemError, EACCES);
    EXPECT_FALSE(fs::exists(home + "/.cache")) << "the home was tried after a session directory of ours";

    // No session directory, the home's too open: /tmp/veltrosa-<uid> decides.
    fs::remove_all(session);
    ASSERT_EQ(::mkdir((home + "/.cache").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home + "/.cache/veltrosa").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((home + "/.cache/veltrosa").c_str(), 0755), 0);
    const std::string tmpPath = "/tmp/veltrosa-" + std::to_string(::geteuid());
    ipcmsg::RuntimeDirectoryProblem fallback;
    const std::string found = ipcmsg::userRuntimeDirectory(&fallback);
    if (!found.empty()) {
        EXPECT_EQ(found, tmpPath);
        EXPECT_EQ(fallback.path, "") << "a problem reported for a directory that was given";
        EXPECT_EQ(fallback.reason, "");
    } else {
        EXPECT_EQ(fallback.path, tmpPath) << fallback.reason;  // /tmp refused too: its own problem
    }
}

// The fallback of a user without the variable is not denied by another user
// who made a directory of the expected name first (the /tmp one of old),
// and a HOME that is not the user's own is not used.
TEST_F(IpcPosix, RuntimeDirectoryFallbackIsNotDeniedByAnotherUsersSquat)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to play two other users";
    }
    // A user of no passwd entry and no directories anywhere yet.
    std::random_device seed;
    uid_t user = 0;
    for (int attempt = 0; attempt < 100 && user == 0; ++attempt) {
        const auto candidate = static_cast<uid_t>(300000 + seed() % 100000);
        const std::string name = std::to_string(candidate);
        if (::getpwuid(candidate) == nullptr && !fs::exists("/tmp/veltrosa-" + name) &&
            !fs::exists("/run/user/" + name)) {
            user = candidate;
        }
    }
    ASSERT_NE(user, 0u);
    const std::string squat = "/tmp/veltrosa-" + std::to_string(user);
    ASSERT_EQ(::mkdir(squat.c_str(), 0700), 0);
    struct Remove {
        std::string path;
        ~Remove() { ::rmdir(path.c_str()); }
    } removeSquat{squat};
    ASSERT_EQ(::chown(squat.c_str(), 65534, 65534), 0);

    const std::string sandbox = runtimeDir_.path();
    ASSERT_EQ(::chmod(sandbox.c_str(), 0711), 0);  // the user may pass through
    const std::string home = sandbox + "/home";
    const std::string foreignHome = sandbox + "/foreign-home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ASSERT_EQ(::mkdir(foreignHome.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(foreignHome.c_str(), 0777), 0);  // the user could write there
    ASSERT_EQ(::chown(foreignHome.c_str(), 65534, 65534), 0);
    const std::string sessions = sandbox + "/run-user";  // none
    ipcmsg::setSessionRootForTests(sessions.c_str());
    struct RealSessionRoot {
        ~RealSessionRoot() { ipcmsg::setSessionRootForTests(nullptr); }
    } restore;

    // Runs check as the user, without XDG_RUNTIME_DIR, in a child; its exit code.
    const auto asTheUser = [user](const char* homeValue, int (*check)(const std::string&),
                                  const std::string& argument) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(20);
            ::unsetenv("XDG_RUNTIME_DIR");
            if (homeValue != nullptr) {
                ::setenv("HOME", homeValue, 1);
            } else {
                ::unsetenv("HOME");
            }
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0) {
                testsupport::ExitChild(100);
            }
            testsupport::ExitChild(check(argument));
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    };
    // Its own home, and the squatted name in /tmp.
    EXPECT_EQ(asTheUser(
                  home.c_str(),
                  [](const std::string& homePath) {
                      int failures = ipcmsg::userRuntimeDirectory() == homePath + "/.cache/veltrosa" ? 0 : 1;
                      try {
                          IPCMessageClient client(kSelf, false, false);
                      } catch (...) {
                          failures |= 2;  // as Brevane_Init would fail
                      }
                      return failures;
                  },
                  home),
              0)
        << "1: not the home fallback, 2: no endpoint, 100: no setuid";
    // A HOME of another user's, which the user may write to, is not its home;
    // with no passwd entry either, the user has no home, and the name in /tmp
    // is taken.
    EXPECT_EQ(asTheUser(
                  foreignHome.c_str(),
                  [](const std::string& foreign) {
                      ipcmsg::RuntimeDirectoryProblem problem;
                      const bool refused = ipcmsg::userRuntimeDirectory(&problem).empty();
                      const bool squatNamed = problem.path == "/tmp/veltrosa-" + std::to_string(::geteuid()) &&
                                              problem.reason.rfind("belongs to uid 65534", 0) == 0;
                      return (refused ? 0 : 1) | (fs::exists(foreign + "/.cache") ? 2 : 0) | (squatNamed ? 0 : 4);
                  },
                  foreignHome),
              0)
        << "1: a directory was found all the same, 2: made in another user's home, 4: the squat not named";
    struct stat info {};
    ASSERT_EQ(::lstat(squat.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << "the squatted directory is left as it was";
    // Without a home and unsquatted, /tmp it is, as before.
    ASSERT_EQ(::rmdir(squat.c_str()), 0);
    EXPECT_EQ(asTheUser(
                  nullptr,
                  [](const std::string& tmpPath) {
                      struct stat made {};
                      return (ipcmsg::userRuntimeDirectory() == tmpPath ? 0 : 1) |
                             (::lstat(tmpPath.c_str(), &made) == 0 && made.st_uid == ::geteuid() &&
                                      (made.st_mode & 0777) == 0700
                                  ? 0
                                  : 2);
                  },
                  squat),
              0);
}

// ---------------------------------------------------------------- endpoints

TEST_F(IpcPosix, EndpointLeftByAKilledProcessIsReplaced)
{
    {
        PeerProcess victim(kPeer);
        victim.child().kill();
        victim.child().wait(std::chrono::seconds(10));
    }
    ASSERT_TRUE(fs::exists(endpointPath(kPeer))) << "the killed peer should have left its socket file";

    Inbox inbox;
    IPCMessageClient successor(kPeer, false, false);
    successor.RegisterHandler(kPeer + 1, inbox.handler());
    successor.Start();
    PeerProcess sender(kSelf);
    TagIPCMessageItem item = makeItem(kPeer, kSelf, kPeer + 1);
    ASSERT_TRUE(sender.post(item, "after the crash"));
    auto got = inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "after the crash");
}

TEST_F(IpcPosix, FullBacklogIsRetriedUntilTheDeadline)
{
    // A listener of our own on the peer's endpoint that accepts nobody yet.
    const std::string path = endpointPath(kPeer);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());

    IPCMessageClient client(kSelf, false, false);
    client.Start();
    TagIPCMessageItem request = makeItem(kPeer, kSelf, kPeer + 1);
    TagIPCMessageItem reply;
    auto start = Clock::now();
    EXPECT_FALSE(client.SendIPCMessage(request, reply, 300));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

    // Room in the backlog after 200 ms: the post gets through within its deadline.
    std::atomic<bool> sawPost{false};
    std::thread acceptor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!sawPost && Clock::now() < until) {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            pollfd data{fd, POLLIN, 0};
            unsigned char header[ipcmsg::kFrameHeaderSize];
            if (::poll(&data, 1, 100) > 0 && ::recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
                const auto decoded = ipcmsg::decodeFrame(header, sizeof header);
                sawPost = decoded.status == ipcmsg::DecodeResult::Status::Frame &&
                          decoded.header.kind == ipcmsg::FrameKind::Post;
            }
            ::close(fd);
        }
    });
    start = Clock::now();
    TagIPCMessageItem item = makeItem(kPeer, kSelf, kPeer + 2);
    EXPECT_TRUE(client.PostIPCMessage(item));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    acceptor.join();
    EXPECT_TRUE(sawPost.load());
    for (int fd : fillers) {
        ::close(fd);
    }
    ::close(listener);
}

// An outbound stream the delivery loop watches is reported once it can take
// bytes again, and not before.
TEST_F(IpcPosix, WatchedOutboundStreamIsReportedWhenItDrains)
{
    ipcmsg::ListenError listenError = ipcmsg::ListenError::Failed;
    ipcmsg::ListenerPtr listener = ipcmsg::listenEndpoint(kSelf, listenError);
    ASSERT_NE(listener, nullptr);
    ipcmsg::ConnectError connectError = ipcmsg::ConnectError::Failed;
    ipcmsg::StreamPtr out = ipcmsg::connectEndpoint(kSelf, Clock::now() + std::chrono::seconds(5), connectError);
    ASSERT_NE(out, nullptr);
    const ipcmsg::InboundEvent accepted = ipcmsg::waitInbound(*listener);
    ASSERT_EQ(accepted.kind, ipcmsg::InboundEvent::Kind::Accepted);

    std::vector<unsigned char> chunk(64 * 1024, 'w');
    const ipcmsg::ConstBuffer part{chunk.data(), chunk.size()};
    std::size_t filled = 0;
    while (ipcmsg::writeAll(*out, &part, 1, Clock::now() + std::chrono::milliseconds(20)) == ipcmsg::IoStatus::Ok) {
        filled += chunk.size();
        ASSERT_LT(filled, 64u * 1024 * 1024) << "the socket never filled";
    }

    ipcmsg::watchWritable(*listener, *out);
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ipcmsg::wakeListener(*listener);
    });
    EXPECT_EQ(ipcmsg::waitInbound(*listener).kind, ipcmsg::InboundEvent::Kind::Woken) << "reported while full";
    waker.join();

    std::vector<unsigned char> sink(256 * 1024);
    ipcmsg::armRead(*listener, *accepted.stream, sink.data(), sink.size());
    bool writable = false;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!writable && Clock::now() < until) {
        const ipcmsg::InboundEvent event = ipcmsg::waitInbound(*listener);
        if (event.kind == ipcmsg::InboundEvent::Kind::Data) {
            ipcmsg::armRead(*listener, *accepted.stream, sink.data(), sink.size());
        }
        writable = event.kind == ipcmsg::InboundEvent::Kind::Writable && event.stream == out.get();
        ASSERT_NE(event.kind, ipcmsg::InboundEvent::Kind::Closed);
    }
    EXPECT_TRUE(writable);
    ipcmsg::closeInbound(*listener, *accepted.stream);
}

// ---------------------------------------------------------------- peer credentials

class IpcForeignUser : public IpcPosix {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            GTEST_SKIP() << "no user nobody";
        }
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
    }

    // Forks a child that runs body as nobody and exits with its result.
    pid_t runAsNobody(int (*body)(const std::string&, int), const std::string& path, int signalFd)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) {
                testsupport::ExitChild(90);
            }
            testsupport::ExitChild(body(path, signalFd));
        }
        return pid;
    }

    static int exitCode(pid_t pid)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Lets other users through the directories up to the endpoints.
    void openDirectories(mode_t endpointDirMode)
    {
        ::chmod(runtimeDir_.path().c_str(), 0711);
        ::chmod(ipcmsg::userRuntimeDirectory().c_str(), endpointDirMode);
    }

    void closeDirectories()
    {
        ::chmod(runtimeDir_.path().c_str(), 0700);
        ::chmod((runtimeDir_.path() + "/veltrosa").c_str(), 0700);
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(IpcForeignUser, ConnectionFromAnotherUserIsRefused)
{
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kSelf + 1, inbox.handler());
    client.SetFallbackHandler(inbox.handler());
    client.Start();
    const std::string path = endpointPath(kSelf);
    openDirectories(0711);
    ::chmod(path.c_str(), 0777);

    static Bytes frame;
    frame = postFrame(kSelf + 1, "from nobody");
    const pid_t child = runAsNobody(
        [](const std::string& socketPath, int) {
            const int fd = connectTo(socketPath);
            if (fd < 0) {
                return 3;  // could not even connect: the test proves nothing
            }
            sendAll(fd, frame);
            return closedByPeer(fd, std::chrono::seconds(5)) ? 0 : 1;
        },
        path, -1);
    EXPECT_EQ(exitCode(child), 0) << "3: no connection at all, 1: the connection was kept";
    closeDirectories();

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(inbox.count(), 0);
    // Our own user still gets through.
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, postFrame(kSelf + 1, "from us")));
    auto got = inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "from us");
    ::close(fd);
}

TEST_F(IpcForeignUser, ListenerOfAnotherUserIsNotTrusted)
{
    const std::string path = endpointPath(kPeer);
    openDirectories(0777);
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    static int readyFd;
    static int doneWriteFd;
    readyFd = ready[1];
    doneWriteFd = done[1];
    const pid_t child = runAsNobody(
        [](const std::string& socketPath, int doneFd) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = addressOf(socketPath);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 16) != 0) {
                return 3;
            }
            (void)!::write(readyFd, "r", 1);
            ::close(doneWriteFd);  // else our own copy keeps the pipe open
            char byte;
            (void)!::read(doneFd, &byte, 1);  // until the parent is done
            return 0;
        },
        path, done[0]);
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the foreign listener did not start";
    closeDirectories();

    ipcmsg::ConnectError error = ipcmsg::ConnectError::None;
    ipcmsg::StreamPtr stream = ipcmsg::connectEndpoint(kPeer, Clock::now() + std::chrono::seconds(1), error);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(error, ipcmsg::ConnectError::Untrusted);

    IPCMessageClient client(kSelf, false, false);
    client.Start();
    TagIPCMessageItem item = makeItem(kPeer, kSelf, kPeer + 1);
    EXPECT_FALSE(client.PostIPCMessage(item));
    TagIPCMessageItem reply;
    EXPECT_FALSE(client.SendIPCMessage(item, reply, 500));

    ::close(done[1]);
    ::close(ready[0]);
    EXPECT_EQ(exitCode(child), 0);
}

// ---------------------------------------------------------------- hostile input

TEST_F(IpcPosix, MalformedFramesCloseOnlyTheirConnection)
{
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kSelf + 1, inbox.handler());
    client.SetFallbackHandler(inbox.handler());
    client.Start();
    const std::string path = endpointPath(kSelf);

    // A connection that stays open and valid throughout.
    const int steady = connectTo(path);
    ASSERT_GE(steady, 0);

    auto patched = [](Bytes bytes, std::size_t offset, std::initializer_list<unsigned char> patch) {
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return bytes;
    };
    auto withLength = [](std::int32_t length) {
        TagIPCMessageItem item = makeItem(kSelf, kPeer, kSelf + 1);
        item.dataLen = length;
        return frameBytes(ipcmsg::FrameKind::Post, item, "");
    };
    const Bytes valid = postFrame(kSelf + 1, "ok");
    Bytes validThenGarbage = valid;
    for (char c : std::string("garbage")) {
        validThenGarbage.push_back(static_cast<unsigned char>(c));
    }
    TagIPCMessageItem replyItem = makeItem(kSelf, kPeer, kSelf + 1);
    const Bytes text = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'};

    struct Case {
        const char* name;
        Bytes bytes;
        bool closedByClient;  // else we hang up ourselves after sending
        int delivered;
    };
    const Case cases[] = {
        {"text instead of a frame", text, true, 0},
        {"wrong version", patched(valid, 4, {9}), true, 0},
        {"unknown kind", patched(valid, 6, {7}), true, 0},
        {"negative dataLen", withLength(-5), true, 0},
        {"dataLen INT_MAX", withLength(INT_MAX), true, 0},
        {"dataLen just above the maximum", withLength(ipcmsg::kMaxBodySize + 1), true, 0},
        {"padding set", patched(valid, 47, {1}), true, 0},
        {"a reply nobody asked for", frameBytes(ipcmsg::FrameKind::Reply, replyItem, ""), true, 0},
        {"valid frame, then garbage", validThenGarbage, true, 1},
        {"short header", Bytes(valid.begin(), valid.begin() + 20), false, 0},
        {"body shorter than dataLen", Bytes(valid.begin(), valid.end() - 1), false, 0},
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.bytes));
        if (c.closedByClient) {
            EXPECT_TRUE(closedByPeer(fd, std::chrono::seconds(5)));
        } else {
            EXPECT_FALSE(closedByPeer(fd, std::chrono::milliseconds(100)));  // it waits for the rest
        }
        ::close(fd);
        expected += c.delivered;
        // The steady connection and the client are unharmed.
        ASSERT_TRUE(sendAll(steady, postFrame(kSelf + 1, c.name)));
        for (int i = 0; i <= c.delivered; ++i) {
            auto got = inbox.next();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->bytes, i < c.delivered ? "ok" : c.name);
        }
        expected += 1;
    }
    EXPECT_EQ(inbox.count(), expected);
    ::close(steady);
}

// Every body reaches its handler followed by a zero byte, whether the next
// frame's header, the end of a read or the end of the buffer comes after it,
// and the frames after it arrive unchanged.
TEST_F(IpcPosix, EveryBodyIsFollowedByAZeroByte)
{
    struct Seen {
        std::string bytes;
        bool nullData;
        int after;  // the byte after the body, -1 when there is no body
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    IPCMessageClient client(kSelf, false, false);
    client.SetFallbackHandler([&](TagIPCMessageItem& item) {
        std::lock_guard<std::mutex> lock(mutex);
        const bool empty = item.dataLen == 0;
        seen.push_back(Seen{empty ? "" : std::string(item.data, static_cast<std::size_t>(item.dataLen)),
                            item.data == nullptr, empty ? -1 : static_cast<unsigned char>(item.data[item.dataLen])});
    });
    client.Start();
    const std::vector<std::string> bodies = {
        "first", "", "x", std::string(200 * 1024, 'q'), "after the big one", std::string(65536 - 48, 'e'), "last",
    };
    Bytes all;
    for (const std::string& body : bodies) {
        const Bytes frame = postFrame(kSelf + 1, body);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    const int fd = connectTo(endpointPath(kSelf));
    ASSERT_GE(fd, 0);
    // In one go, then again cut at odd points, so bodies end both inside a
    // read and at its end.
    ASSERT_TRUE(sendAll(fd, all));
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t part = std::min<std::size_t>(all.size() - at, 1 + (at * 7919) % 70000);
        ASSERT_TRUE(sendAll(fd, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                      all.begin() + static_cast<std::ptrdiff_t>(at + part))));
        at += part;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (seen.size() >= 2 * bodies.size() || Clock::now() > until) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 2 * bodies.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string& body = bodies[i % bodies.size()];
        SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(body.size()) + " bytes");
        EXPECT_TRUE(seen[i].bytes == body);
        EXPECT_EQ(seen[i].nullData, body.empty());
        EXPECT_EQ(seen[i].after, body.empty() ? -1 : 0);
    }
    ::close(fd);
}

// Two streams with frames waiting at once: the first one's handler runs
// before the other stream is read, so no stream's delivery waits for the
// reads of all the others.
TEST_F(IpcPosix, EachStreamIsHandledAsSoonAsItIsRead)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool letGo = false;
    std::vector<int> unreadByTheOther;  // per handled frame of A or B
    int a = -1;
    int b = -1;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {  // holds the delivery thread
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
    });
    client.RegisterHandler(kSelf + 2, [&](TagIPCMessageItem& item) {
        // The bytes of the other stream's frame the client has not read yet.
        const int other = item.syncMsgId == 1 ? b : a;
        int unread = -1;
        ::ioctl(other, SIOCOUTQ, &unread);
        std::lock_guard<std::mutex> lock(mutex);
        unreadByTheOther.push_back(unread);
        changed.notify_all();
    });
    client.Start();
    a = connectTo(endpointPath(kSelf));
    b = connectTo(endpointPath(kSelf));
    const int holder = connectTo(endpointPath(kSelf));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(sendAll(holder, postFrame(kSelf + 1, "hold")));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return holding; }));
    }
    for (int fd : {a, b}) {
        TagIPCMessageItem item = makeItem(kSelf, kPeer, kSelf + 2);
        item.syncMsgId = fd == a ? 1 : 2;
        item.dataLen = 1000;
        ASSERT_TRUE(sendAll(fd, frameBytes(ipcmsg::FrameKind::Post, item, std::string(1000, 'f'))));
    }
    std::unique_lock<std::mutex> lock(mutex);
    letGo = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return unreadByTheOther.size() == 2; }));
    EXPECT_GT(unreadByTheOther[0], 0) << "the other stream was read before the first one's frame was handled";
    EXPECT_EQ(unreadByTheOther[1], 0);
    lock.unlock();
    for (int fd : {a, b, holder}) {
        ::close(fd);
    }
}

// Valid frames with random damage, each on a connection of its own, then cut
// off at a random point: whatever the client makes of them, it survives and
// keeps serving the connection that behaves.
TEST_F(IpcPosix, RandomlyDamagedFramesNeverHurtTheClient)
{
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.SetFallbackHandler(inbox.handler());
    client.Start();
    const std::string path = endpointPath(kSelf);
    std::mt19937 random(4711);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = postFrame(kSelf + 1, std::string(random() % 40, 'd'));
        for (int flips = static_cast<int>(random() % 4); flips > 0; --flips) {
            bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        }
        bytes.resize(1 + random() % bytes.size());
        const int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        sendAll(fd, bytes);
        ::close(fd);
    }
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, postFrame(kSelf + 7, "intact")));
    for (;;) {
        auto got = inbox.next();
        ASSERT_TRUE(got.has_value()) << "the intact frame never arrived";
        if (got->fields.msgId == kSelf + 7 && got->bytes == "intact") {
            break;  // (a damaged frame may carry any msgId, but not these bytes)
        }
    }
    ::close(fd);
}

// A peer that accepts but never reads: the writer gives up at its deadline and
// does not write on the half-written connection again.
TEST_F(IpcPosix, PeerThatStopsReadingCostsAWriterOnlyItsDeadline)
{
    const std::string path = endpointPath(kPeer);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    IPCMessageClient client(kSelf, false, false);
    client.Start();
    std::string body(8 * 1024 * 1024, 'b');  // far more than a socket buffer holds
    TagIPCMessageItem item = makeItem(kPeer, kSelf, kPeer + 1);
    item.dataLen = static_cast<std::int32_t>(body.size());
    item.data = &body[0];

    TagIPCMessageItem reply;
    auto start = Clock::now();
    EXPECT_FALSE(client.SendIPCMessage(item, reply, 300));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(reply.data, nullptr);

    start = Clock::now();
    EXPECT_FALSE(client.PostIPCMessage(item));  // its own limit of a second
    elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(4));

    // A small post goes out whole on a connection of its own.
    TagIPCMessageItem small = makeItem(kPeer, kSelf, kPeer + 2);
    EXPECT_TRUE(client.PostIPCMessage(small));
    int connections = 0;
    bool sawSmall = false;
    for (;;) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 200) <= 0) {
            break;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        ++connections;
        unsigned char header[ipcmsg::kFrameHeaderSize];
        pollfd data{fd, POLLIN, 0};
        if (::poll(&data, 1, 200) > 0 && ::recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
            const auto decoded = ipcmsg::decodeFrame(header, sizeof header);
            sawSmall = sawSmall || (decoded.status == ipcmsg::DecodeResult::Status::Frame &&
                                    decoded.header.item.msgId == kPeer + 2);
        }
        ::close(fd);
    }
    EXPECT_TRUE(sawSmall);
    EXPECT_EQ(connections, 3);  // one per write that did not complete, one for the small post
    ::close(listener);
}

// A requester that does not read its answer holds the delivery thread up not
// at all: the answer waits in its connection's queue, and the connection goes
// once the peer took nothing of it for a while.
TEST_F(IpcPosix, RequesterThatStopsReadingHoldsUpDeliveryOnlyBriefly)
{
    static std::string answer(4 * 1024 * 1024, 'a');
    Inbox inbox;
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->RegisterRequestHandler(kSelf + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        reply = request;
        reply.dataLen = static_cast<std::int32_t>(answer.size());
        reply.data = &answer[0];
        return true;
    });
    client->RegisterHandler(kSelf + 2, inbox.handler());
    client->Start();

    const int hog = connectTo(endpointPath(kSelf));
    ASSERT_GE(hog, 0);
    Bytes request = postFrame(kSelf + 1, "");
    request[6] = static_cast<unsigned char>(ipcmsg::FrameKind::Request);
    ASSERT_TRUE(sendAll(hog, request));

    const int other = connectTo(endpointPath(kSelf));
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendAll(other, postFrame(kSelf + 2, "meanwhile")));
    auto got = inbox.next(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value()) << "delivery stayed blocked by the requester that does not read";
    EXPECT_EQ(got->bytes, "meanwhile");

    // The hog's connection is closed after part of the answer, once it took
    // nothing for longer than the client lets an answer stall.
    std::this_thread::sleep_for(ipcmsg::ClientCore::kReplyStallTimeout * 2);
    std::size_t drained = 0;
    bool closed = false;
    std::vector<char> sink(64 * 1024);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!closed && Clock::now() < until) {
        pollfd entry{hog, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(hog, sink.data(), sink.size(), 0);
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
        } else {
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(drained, ipcmsg::kFrameHeaderSize + answer.size());

    // A second hog while the client is destroyed: the destructor waits at most
    // for that write limit.
    const int hog2 = connectTo(endpointPath(kSelf));
    ASSERT_GE(hog2, 0);
    ASSERT_TRUE(sendAll(hog2, request));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    ::close(hog);
    ::close(hog2);
    ::close(other);
}

// Two frames in one write reach the client in one read; when the first one's
// handler destroys the client, the second is never delivered.
TEST_F(IpcPosix, DestructionInAHandlerDropsTheRestOfItsBatch)
{
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    std::mutex mutex;
    int calls = 0;
    bool gone = false;
    client->RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        client.reset();
        gone = true;
    });
    client->Start();
    Bytes both = postFrame(kSelf + 1, "first");
    const Bytes second = postFrame(kSelf + 1, "second");
    both.insert(both.end(), second.begin(), second.end());
    const int fd = connectTo(endpointPath(kSelf));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, both));
    EXPECT_TRUE(closedByPeer(fd, std::chrono::seconds(5)));  // the client's end went with it
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(gone);
    EXPECT_EQ(calls, 1);
}

int runningThreads()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

// A client destroyed from inside its handler cannot join its own thread; the
// thread must still end by itself right after that handler returns.
TEST_F(IpcPosix, DeliveryThreadOfAClientDestroyedInItsHandlerEnds)
{
    std::thread([] {}).join();  // a sanitizer's helper thread, started with the first thread, is counted too
    const int before = runningThreads();
    ASSERT_GT(before, 0);
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    EXPECT_EQ(runningThreads(), before);  // none before Start
    std::atomic<bool> gone{false};
    client->RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
        client.reset();
        gone = true;
    });
    client->Start();
    EXPECT_EQ(runningThreads(), before + 1);
    const int fd = connectTo(endpointPath(kSelf));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, postFrame(kSelf + 1, "bye")));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while ((!gone || runningThreads() != before) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(runningThreads(), before) << "the released delivery thread is still running";
    ::close(fd);
}

// The thread of a client destroyed in its handler still runs the handler's
// code after the destructor returned; JoinReleasedThreads waits for it, so the
// owner of that code can unload it safely.
TEST_F(IpcPosix, JoinReleasedThreadsWaitsForTheHandlersTail)
{
    std::thread([] {}).join();  // a sanitizer's helper thread, started with the first thread, is counted too
    const int before = runningThreads();
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    std::atomic<bool> gone{false};
    client->RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
        client.reset();
        gone = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handler's tail
    });
    client->Start();
    const int fd = connectTo(endpointPath(kSelf));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, postFrame(kSelf + 1, "bye")));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!gone && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(gone.load());
    IPCMessageClient::JoinReleasedThreads();
    EXPECT_EQ(runningThreads(), before) << "returned while the released thread still ran";
    ::close(fd);
}

// ---------------------------------------------------------------- descriptors and fork

TEST_F(IpcPosix, NoDescriptorOutlivesTheClients)
{
    ipcmsg::userRuntimeDirectory();  // the directory exists before counting
    const int before = openDescriptors();
    {
        PeerProcess peer(kPeer);
        Inbox inbox;
        IPCMessageClient a(kSelf, false, false);
        auto b = std::make_unique<IPCMessageClient>(kSelf + 0x20000, false, false);
        std::mutex bMutex;
        bool bGone = false;
        b->RegisterHandler(kSelf + 0x20001, [&](TagIPCMessageItem&) {
            std::lock_guard<std::mutex> lock(bMutex);
            b.reset();
            bGone = true;
        });
        b->RegisterRequestHandler(kSelf + 0x20002, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
            reply = request;
            return true;
        });
        b->Start();
        a.RegisterHandler(kSelf + 1, inbox.handler());
        a.Start();

        TagIPCMessageItem request = makeItem(kPeer, kSelf, kPeer + 1);
        TagIPCMessageItem reply;
        ASSERT_TRUE(a.SendIPCMessage(request, reply, 5000));
        delete[] reply.data;
        request.dstModuleId = kSelf + 0x20000;
        request.msgId = kSelf + 0x20002;
        ASSERT_TRUE(a.SendIPCMessage(request, reply, 5000));
        delete[] reply.data;
        ASSERT_TRUE(peer.post(makeItem(kSelf, kPeer, kSelf + 1), "x"));
        ASSERT_TRUE(inbox.next().has_value());
        // b destroys itself from its own handler.
        TagIPCMessageItem last = makeItem(kSelf + 0x20000, kSelf, kSelf + 0x20001);
        ASSERT_TRUE(a.PostIPCMessage(last));
        const auto until = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(bMutex);
                if (bGone || Clock::now() > until) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(fs::exists(endpointPath(kSelf + 0x20000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the released thread ends
        peer.quit();
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(IpcPosix, ForkedChildCannotUseTheParentsClient)
{
    Inbox inbox;
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->RegisterHandler(kSelf + 1, inbox.handler());
    client->Start();
    PeerProcess peer(kPeer);
    TagIPCMessageItem toPeer = makeItem(kPeer, kSelf, kPeer + 1);
    ASSERT_TRUE(client->PostIPCMessage(toPeer));  // a cached connection exists
    EXPECT_EQ(peer.nextItem().kind, "post");

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);  // a hang in the child fails the test instead of blocking it
        TagIPCMessageItem reply;
        if (client->PostIPCMessage(toPeer)) {
            testsupport::ExitChild(1);
        }
        if (client->SendIPCMessage(toPeer, reply, 200)) {
            testsupport::ExitChild(2);
        }
        // The listening socket, its lock, the wake-up descriptor and the
        // connections went at the fork already.
        if (libraryDescriptors() != 0) {
            testsupport::ExitChild(3);
        }
        client.reset();
        testsupport::ExitChild(libraryDescriptors() == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1/2: an operation worked in the child, 3: descriptors left open";

    // The parent's endpoint, lock and connection survived the child.
    EXPECT_TRUE(fs::exists(endpointPath(kSelf)));
    EXPECT_THROW(IPCMessageClient(kSelf, false, false), std::system_error);
    ASSERT_TRUE(peer.post(makeItem(kSelf, kPeer, kSelf + 1), "still here"));
    auto got = inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "still here");
    EXPECT_TRUE(client->PostIPCMessage(toPeer));
    EXPECT_EQ(peer.nextItem().kind, "post");
}

// Children forked while another thread listens, connects and accepts hold
// none of those descriptors, whenever the fork falls: none may reach a child
// before the library knows of it. A kept lock would bar the module ID until
// the child ends, a kept connection would hide its close from the peer.
TEST_F(IpcPosix, ChildForkedWhileAnotherThreadOpensKeepsNoDescriptor)
{
    std::atomic<int> rounds{0};
    const auto result = testsupport::ForkWhileOpening(
        400,
        [&](const std::atomic<bool>& stop) {
            while (!stop) {
                ipcmsg::ListenError listenError = ipcmsg::ListenError::Failed;
                ipcmsg::ListenerPtr listener = ipcmsg::listenEndpoint(kSelf, listenError);
                if (!listener) {
                    continue;  // a child still has a copy of the lock, until its fork handler runs
                }
                ipcmsg::ConnectError connectError = ipcmsg::ConnectError::Failed;
                ipcmsg::StreamPtr out =
                    ipcmsg::connectEndpoint(kSelf, Clock::now() + std::chrono::seconds(5), connectError);
                while (out && ipcmsg::waitInbound(*listener, Clock::now() + std::chrono::seconds(5)).kind !=
                                  ipcmsg::InboundEvent::Kind::Accepted) {
                }
                ++rounds;
            }
        },
        [] {
            // As libraryDescriptors, without allocating (other threads of the
            // parent may have held the allocator's locks at the fork).
            const int kept = testsupport::DescriptorsWhere([](const char* target) {
                const std::size_t length = std::strlen(target);
                return std::strncmp(target, "socket:", 7) == 0 || std::strstr(target, "eventfd") != nullptr ||
                       (length > 5 && std::strcmp(target + length - 5, ".lock") == 0);
            });
            return kept == 0 ? 0 : 1;
        },
        [] {
            // The children still live; the endpoint is free again.
            ipcmsg::ListenError error = ipcmsg::ListenError::Failed;
            return ipcmsg::listenEndpoint(kSelf, error) != nullptr;
        });
    std::printf("%d forks during %d rounds of listen, connect and accept\n", result.forked, rounds.load());
    ASSERT_EQ(result.forked, 400);
    EXPECT_EQ(result.failedChildren, 0) << "children that kept a descriptor of the library";
    EXPECT_TRUE(result.checkedWhileAlive) << "a child kept the endpoint's lock";
}

// glibc gives a forked child's first new thread the id of one of the parent's
// threads. Whatever the child does with the clients it inherited and with new
// ones, it must never detach or join by such an id: its own thread stays its
// own to join.
TEST_F(IpcPosix, ForkedChildJoinsItsOwnThreadAfterUsingClients)
{
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->Start();
    // And one released from its own handler, still listed to be joined.
    auto released = std::make_unique<IPCMessageClient>(kSelf + 0x20000, false, false);
    std::atomic<bool> gone{false};
    released->RegisterHandler(kSelf + 0x20001, [&](TagIPCMessageItem&) {
        released.reset();
        gone = true;
    });
    released->Start();
    const int fd = connectTo(endpointPath(kSelf + 0x20000));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, postFrame(kSelf + 0x20001, "bye")));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!gone && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(gone.load());

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        std::thread own([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        client.reset();
        try {
            IPCMessageClient fresh(kSelf + 0x40000, false, false);
            fresh.Start();
        } catch (...) {
            testsupport::ExitChild(5);
        }
        IPCMessageClient::JoinReleasedThreads();
        try {
            own.join();
        } catch (const std::system_error&) {
            testsupport::ExitChild(4);
        }
        testsupport::ExitChild(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the child's own thread could not be joined, 5: no new client";
    ::close(fd);
}

// A child forked without exec that lives on holds none of the client's
// descriptors: once the parent's client is gone its module ID can be listened
// on again, and peers see the old connections close and reach the new client.
// Before Start a client holds only its endpoint: no thread, and destroying it
// gives back every descriptor, with peers still waiting in its backlog.
TEST_F(IpcPosix, ClientNeverStartedHasNoThreadAndLeavesNoDescriptor)
{
    ipcmsg::userRuntimeDirectory();  // the directory exists before counting
    std::thread([] {}).join();       // a sanitizer's helper thread, started with the first thread, is counted too
    const int threads = runningThreads();
    const int descriptors = openDescriptors();
    {
        PeerProcess peer(kPeer);
        const int peerThreads = runningThreads();
        auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
        Inbox inbox;
        client->RegisterHandler(kSelf + 1, inbox.handler());
        const int waiting = connectTo(endpointPath(kSelf));
        ASSERT_GE(waiting, 0);
        ASSERT_TRUE(sendAll(waiting, postFrame(kSelf + 1, "never read")));
        ASSERT_TRUE(client->PostIPCMessage(makeItem(kPeer, kSelf, kPeer + 1)));
        EXPECT_EQ(peer.nextItem().kind, "post");
        EXPECT_EQ(runningThreads(), peerThreads);
        client.reset();
        EXPECT_TRUE(closedByPeer(waiting, std::chrono::seconds(5)));
        ::close(waiting);
        EXPECT_EQ(inbox.count(), 0);
        EXPECT_FALSE(fs::exists(endpointPath(kSelf)));
        peer.quit();
    }
    EXPECT_EQ(runningThreads(), threads);
    EXPECT_EQ(openDescriptors(), descriptors);
}

// A child forked while a client was not started yet: its copy is abandoned
// like a started one (Start there does nothing), and the parent's client,
// started afterwards, gets what peers sent before, during and after the fork.
TEST_F(IpcPosix, ForkedChildAbandonsAClientNotStartedYet)
{
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    const int sender = connectTo(endpointPath(kSelf));
    ASSERT_GE(sender, 0);
    ASSERT_TRUE(sendAll(sender, postFrame(kSelf + 1, "before")));

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        const int threads = runningThreads();
        client->Start();
        if (runningThreads() != threads) {
            testsupport::ExitChild(1);
        }
        if (libraryDescriptors() != 1) {  // the test's own sender
            testsupport::ExitChild(2);
        }
        client.reset();
        testsupport::ExitChild(0);
    }
    ASSERT_TRUE(sendAll(sender, postFrame(kSelf + 1, "during")));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Start ran a thread in the child, 2: descriptors left open";

    Inbox inbox;
    client->RegisterHandler(kSelf + 1, inbox.handler());
    client->Start();
    ASSERT_TRUE(sendAll(sender, postFrame(kSelf + 1, "after")));
    for (const char* expected : {"before", "during", "after"}) {
        auto got = inbox.next();
        ASSERT_TRUE(got.has_value()) << expected;
        EXPECT_EQ(got->bytes, expected);
    }
    ::close(sender);
}

TEST_F(IpcPosix, ChildThatLivesOnKeepsNoEndpointOrConnectionOfItsParent)
{
    PeerProcess peer(kPeer);
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->Start();
    ASSERT_TRUE(peer.post(makeItem(kSelf, kPeer, kSelf + 1), "before"));  // the peer caches its connection
    TagIPCMessageItem toPeer = makeItem(kPeer, kSelf, kPeer + 1);
    ASSERT_TRUE(client->PostIPCMessage(toPeer));
    EXPECT_EQ(peer.nextItem().kind, "post");

    int hold[2];
    int started[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::close(hold[1]);
        ::close(started[0]);
        // The copies go in the child's fork handler, which has run once fork returned here.
        (void)!::write(started[1], "s", 1);
        char byte;
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        testsupport::ExitChild(libraryDescriptors() == 0 ? 0 : 3);
    }
    ::close(hold[0]);
    ::close(started[1]);
    char byte;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);

    client.reset();  // while the child still runs
    std::unique_ptr<IPCMessageClient> again;
    EXPECT_NO_THROW(again = std::make_unique<IPCMessageClient>(kSelf, false, false));
    if (again) {
        Inbox inbox;
        again->RegisterHandler(kSelf + 1, inbox.handler());
        again->Start();
        ASSERT_TRUE(peer.post(makeItem(kSelf, kPeer, kSelf + 1), "after"));
        auto got = inbox.next();
        ASSERT_TRUE(got.has_value()) << "the peer's post went into the connection the child kept";
        EXPECT_EQ(got->bytes, "after");
    }
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child held descriptors of the client";
}

}  // namespace
}  // namespace ipctest

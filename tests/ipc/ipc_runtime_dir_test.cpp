// The private runtime directory of the endpoints: made private and refused
// otherwise, where it goes without XDG_RUNTIME_DIR, the problem it reports,
// and a fallback that another user cannot squat.
#include "ipc_posix_support.h"
#include "child_exit.h"
#include "runtime_dir.h"

#include <cstdio>
#include <random>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace IPCTest {
namespace {

TEST_F(IpcPosix, RuntimeDirectoryIsCreatedPrivateAndRefusedOtherwise)
{
    const std::string expected = runtimeDir_.Path() + "/veltrosa";
    ASSERT_EQ(VeltrosaIPC::UserRuntimeDirectory(), expected);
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
        fs::remove_all(runtimeDir_.Path() + "/elsewhere");
        fs::remove_all(expected);
        ASSERT_EQ(VeltrosaIPC::UserRuntimeDirectory(), expected);  // fresh again
        c.spoil(expected, runtimeDir_.Path());
        EXPECT_EQ(VeltrosaIPC::UserRuntimeDirectory(), "");
        VeltrosaIPC::RuntimeDirectoryProblem problem;
        EXPECT_EQ(VeltrosaIPC::UserRuntimeDirectory(&problem), "");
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
    const std::string missing = runtimeDir_.Path() + "/missing";
    ::setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
    VeltrosaIPC::RuntimeDirectoryProblem problem;
    EXPECT_EQ(VeltrosaIPC::UserRuntimeDirectory(&problem), "");
    EXPECT_EQ(problem.path, missing + "/veltrosa");
    EXPECT_EQ(problem.reason, "cannot be created");
    EXPECT_EQ(problem.systemError, ENOENT);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.Path().c_str(), 1);
}

// The places the rule looks at without XDG_RUNTIME_DIR, inside the test's own
// directory: the users' session directories and HOME.
struct RuleSandbox {
    explicit RuleSandbox(const std::string& root)
        : sessions(root + "/run-user"), session(sessions + "/" + std::to_string(::geteuid())), home(root + "/home"),
          made(fs::create_directory(sessions) && fs::create_directory(home)), homeVariable("HOME", home.c_str())
    {
        VeltrosaIPC::SetSessionRootForTests(sessions.c_str());
    }
    ~RuleSandbox() { VeltrosaIPC::SetSessionRootForTests(nullptr); }
    RuleSandbox(const RuleSandbox&) = delete;
    RuleSandbox& operator=(const RuleSandbox&) = delete;

    const std::string sessions;
    const std::string session;
    const std::string home;
    const bool made;
    TestSupport::ScopedVariable homeVariable;
};

// Without a usable XDG_RUNTIME_DIR: the user's session directory when it is
// truly theirs, else their home; never a place another user can make.
TEST_F(IpcPosix, RuntimeDirectoryWithoutTheVariableIsAPlaceOfTheUsersOwn)
{
    const std::string sandbox = runtimeDir_.Path();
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
        TestSupport::ScopedVariable variable("XDG_RUNTIME_DIR", c.variable);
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
        EXPECT_EQ(VeltrosaIPC::UserRuntimeDirectory(), expected);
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
    const std::string sandbox = runtimeDir_.Path();
    const RuleSandbox places(sandbox);
    ASSERT_TRUE(places.made);
    const std::string& session = places.session;
    const std::string& home = places.home;
    TestSupport::ScopedVariable variable("XDG_RUNTIME_DIR", nullptr);

    // The session directory is ours, its veltrosa too open.
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((session + "/veltrosa").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((session + "/veltrosa").c_str(), 0755), 0);
    VeltrosaIPC::RuntimeDirectoryProblem problem;
    EXPECT_EQ(VeltrosaIPC::UserRuntimeDirectory(&problem), "");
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
    VeltrosaIPC::RuntimeDirectoryProblem fallback;
    const std::string found = VeltrosaIPC::UserRuntimeDirectory(&fallback);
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

    const std::string sandbox = runtimeDir_.Path();
    ASSERT_EQ(::chmod(sandbox.c_str(), 0711), 0);  // the user may pass through
    const std::string home = sandbox + "/home";
    const std::string foreignHome = sandbox + "/foreign-home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ASSERT_EQ(::mkdir(foreignHome.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(foreignHome.c_str(), 0777), 0);  // the user could write there
    ASSERT_EQ(::chown(foreignHome.c_str(), 65534, 65534), 0);
    const std::string sessions = sandbox + "/run-user";  // none
    VeltrosaIPC::SetSessionRootForTests(sessions.c_str());
    struct RealSessionRoot {
        ~RealSessionRoot() { VeltrosaIPC::SetSessionRootForTests(nullptr); }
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
                TestSupport::ExitChild(100);
            }
            TestSupport::ExitChild(check(argument));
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
                      int failures = VeltrosaIPC::UserRuntimeDirectory() == homePath + "/.cache/veltrosa" ? 0 : 1;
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
                      VeltrosaIPC::RuntimeDirectoryProblem problem;
                      const bool refused = VeltrosaIPC::UserRuntimeDirectory(&problem).empty();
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
                      return (VeltrosaIPC::UserRuntimeDirectory() == tmpPath ? 0 : 1) |
                             (::lstat(tmpPath.c_str(), &made) == 0 && made.st_uid == ::geteuid() &&
                                      (made.st_mode & 0777) == 0700
                                  ? 0
                                  : 2);
                  },
                  squat),
              0);
}

}  // namespace
}  // namespace IPCTest

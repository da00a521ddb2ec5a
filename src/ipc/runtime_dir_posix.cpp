#include "runtime_dir.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace VeltrosaIPC {
namespace {

constexpr char kSessionRoot[] = "/run/user";
std::atomic<const char*> sessionRoot{kSessionRoot};

// The directory is trusted only if nobody but its owner (us) can plant or
// replace files in it.
bool IsPrivateDirectory(const std::string& path) noexcept
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// What IsPrivateDirectory found wrong with path, as a problem to report.
void DescribeRefusal(const std::string& path, RuntimeDirectoryProblem* problem)
{
    if (problem == nullptr) {
        return;
    }
    problem->path = path;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        problem->systemError = errno;
        problem->reason = "cannot be examined";
    } else if (S_ISLNK(info.st_mode)) {
        problem->systemError = ELOOP;
        problem->reason = "is a symbolic link, not a directory of its own";
    } else if (!S_ISDIR(info.st_mode)) {
        problem->systemError = ENOTDIR;
        problem->reason = "is not a directory";
    } else if (info.st_uid != ::geteuid()) {
        problem->systemError = EACCES;
        problem->reason = "belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                          std::to_string(::geteuid()) + ")";
    } else {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        problem->systemError = EACCES;
        problem->reason = std::string("is open to group or others (mode ") + mode + ", it must be 0700)";
    }
}

// Created when missing; whoever created it, it must be private afterwards: an
// existing directory may belong to someone else or have been made too open.
// On refusal, problem (when given) says why.
bool HavePrivateDirectory(const std::string& path, RuntimeDirectoryProblem* problem)
{
    // Every listen and connect asks: the usual answer, an existing private
    // directory, takes one lstat.
    if (IsPrivateDirectory(path)) {
        return true;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (problem != nullptr) {
            problem->systemError = errno;
            problem->path = path;
            problem->reason = "cannot be created";
        }
        return false;
    }
    if (!IsPrivateDirectory(path)) {
        DescribeRefusal(path, problem);
        return false;
    }
    return true;
}

// Only root can make a directory in /run/user; one there that is a real
// directory of ours, writable by nobody else, was made for us.
bool IsOwnSessionDirectory(const std::string& path) noexcept
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

// A home may be reached through a symlink (/home on another disk); what counts
// is that the directory is ours. A HOME kept from another user (su without
// a login) is not.
bool IsOwnHome(const char* path) noexcept
{
    struct stat info {};
    return path != nullptr && path[0] == '/' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid();
}

std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (IsOwnHome(home)) {
        return home;
    }
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc == 0 && found != nullptr && IsOwnHome(found->pw_dir)) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::string UserRuntimeDirectory() noexcept
{
    return UserRuntimeDirectory(nullptr);
}

std::string UserRuntimeDirectory(RuntimeDirectoryProblem* problem) noexcept
{
    try {
        const char* base = std::getenv("XDG_RUNTIME_DIR");
        if (base != nullptr && base[0] == '/') {
            std::string path = std::string(base) + "/veltrosa";
            return HavePrivateDirectory(path, problem) ? path : std::string();
        }
        const std::string uid = std::to_string(::geteuid());
        const std::string session = std::string(sessionRoot.load(std::memory_order_relaxed)) + "/" + uid;
        if (IsOwnSessionDirectory(session)) {
            std::string path = session + "/veltrosa";
            return HavePrivateDirectory(path, problem) ? path : std::string();
        }
        const std::string home = HomeDirectory();
        if (!home.empty()) {
            const std::string cache = home + "/.cache";
            std::string path = cache + "/veltrosa";
            if (IsPrivateDirectory(path)) {
                return path;
            }
            // Refused here, the rule goes on to /tmp: a problem found on the
            // way is not the one to report.
            if ((::mkdir(cache.c_str(), 0700) == 0 || errno == EEXIST) && HavePrivateDirectory(path, nullptr)) {
                return path;
            }
        }
        std::string path = "/tmp/veltrosa-" + uid;
        return HavePrivateDirectory(path, problem) ? path : std::string();
    } catch (...) {
        if (problem != nullptr) {
            problem->systemError = ENOMEM;
            problem->reason = "cannot be named";
        }
        return {};
    }
}

void SetSessionRootForTests(const char* root) noexcept
{
    sessionRoot.store(root != nullptr ? root : kSessionRoot, std::memory_order_relaxed);
}

}  // namespace VeltrosaIPC

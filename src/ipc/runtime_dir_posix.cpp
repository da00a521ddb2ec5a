#include "runtime_dir.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace ipcmsg {
namespace {

constexpr char kSessionRoot[] = "/run/user";
std::atomic<const char*> sessionRoot{kSessionRoot};

// The directory is trusted only if nobody but its owner (us) can plant or
// replace files in it.
bool isPrivateDirectory(const std::string& path) noexcept
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Created when missing; whoever created it, it must be private afterwards: an
// existing directory may belong to someone else or have been made too open.
bool havePrivateDirectory(const std::string& path) noexcept
{
    // Every listen and connect asks: the usual answer, an existing private
    // directory, takes one lstat.
    if (isPrivateDirectory(path)) {
        return true;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return isPrivateDirectory(path);
}

// Only root can make a directory in /run/user; one there that is a real
// directory of ours, writable by nobody else, was made for us.
bool isOwnSessionDirectory(const std::string& path) noexcept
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
bool isOwnHome(const char* path) noexcept
{
    struct stat info {};
    return path != nullptr && path[0] == '/' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid();
}

std::string homeDirectory()
{
    const char* home = std::getenv("HOME");
    if (isOwnHome(home)) {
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
    if (rc == 0 && found != nullptr && isOwnHome(found->pw_dir)) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::string userRuntimeDirectory() noexcept
{
    try {
        const char* base = std::getenv("XDG_RUNTIME_DIR");
        if (base != nullptr && base[0] == '/') {
            std::string path = std::string(base) + "/veltrosa";
            return havePrivateDirectory(path) ? path : std::string();
        }
        const std::string uid = std::to_string(::geteuid());
        const std::string session = std::string(sessionRoot.load(std::memory_order_relaxed)) + "/" + uid;
        if (isOwnSessionDirectory(session)) {
            std::string path = session + "/veltrosa";
            return havePrivateDirectory(path) ? path : std::string();
        }
        const std::string home = homeDirectory();
        if (!home.empty()) {
            const std::string cache = home + "/.cache";
            std::string path = cache + "/veltrosa";
            if (isPrivateDirectory(path)) {
                return path;
            }
            if ((::mkdir(cache.c_str(), 0700) == 0 || errno == EEXIST) && havePrivateDirectory(path)) {
                return path;
            }
        }
        std::string path = "/tmp/veltrosa-" + uid;
        return havePrivateDirectory(path) ? path : std::string();
    } catch (...) {
        return {};
    }
}

void setSessionRootForTests(const char* root) noexcept
{
    sessionRoot.store(root != nullptr ? root : kSessionRoot, std::memory_order_relaxed);
}

}  // namespace ipcmsg

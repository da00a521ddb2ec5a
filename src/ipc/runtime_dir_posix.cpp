#include "runtime_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace ipcmsg {
namespace {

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

// What isPrivateDirectory found wrong with path, as a problem to report.
void describeRefusal(const std::string& path, RuntimeDirectoryProblem* problem)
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

}  // namespace

std::string userRuntimeDirectory() noexcept
{
    return userRuntimeDirectory(nullptr);
}

std::string userRuntimeDirectory(RuntimeDirectoryProblem* problem) noexcept
{
    try {
        std::string path;
        const char* base = std::getenv("XDG_RUNTIME_DIR");
        // A relative or empty value is invalid for XDG_RUNTIME_DIR; treat it as unset.
        if (base != nullptr && base[0] == '/') {
            path = std::string(base) + "/veltrosa";
        } else {
            path = "/tmp/veltrosa-" + std::to_string(::geteuid());
        }
        // Every listen and connect asks: the usual answer, an existing private
        // directory, takes one lstat.
        if (isPrivateDirectory(path)) {
            return path;
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            if (problem != nullptr) {
                problem->systemError = errno;
                problem->path = path;
                problem->reason = "cannot be created";
            }
            return {};
        }
        // Checked after mkdir, whoever created it: an existing directory may
        // belong to someone else or have been made too open.
        if (!isPrivateDirectory(path)) {
            describeRefusal(path, problem);
            return {};
        }
        return path;
    } catch (...) {
        if (problem != nullptr) {
            problem->systemError = ENOMEM;
            problem->reason = "cannot be named";
        }
        return {};
    }
}

}  // namespace ipcmsg

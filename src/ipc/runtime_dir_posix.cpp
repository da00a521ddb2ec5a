#include "runtime_dir.h"

#include <cerrno>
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

}  // namespace

std::string userRuntimeDirectory() noexcept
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
            return {};
        }
        // Checked after mkdir, whoever created it: an existing directory may
        // belong to someone else or have been made too open.
        if (!isPrivateDirectory(path)) {
            return {};
        }
        return path;
    } catch (...) {
        return {};
    }
}

}  // namespace ipcmsg

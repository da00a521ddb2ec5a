// How many of this process's descriptors refer to a file: for tests that a
// descriptor was closed, e.g. in a child forked without exec.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// -1 when /proc/self/fd cannot be read.
inline int DescriptorsOn(const std::string& path)
{
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return -1;
    }
    while (const dirent* entry = ::readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) {
            ++count;
        }
    }
    ::closedir(fds);
    return count;
}

}  // namespace testsupport

// How many of this process's descriptors refer to a file: for tests that a
// descriptor was closed, e.g. in a child forked without exec.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace TestSupport {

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

// How many descriptors have a target (as /proc/self/fd shows it) that
// matches, counted without allocating: for a child forked while other threads
// of its parent may have held the allocator's locks (sanitizers' allocators
// are not reset at a fork). -1 when /proc/self/fd cannot be read.
inline int DescriptorsWhere(bool (*matches)(const char* target))
{
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    int count = 0;
    alignas(8) char entries[4096];
    ssize_t got;
    while ((got = ::getdents64(dir, entries, sizeof entries)) > 0) {
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dir) {
                continue;
            }
            char target[4096];
            const ssize_t length = ::readlinkat(dir, entry->d_name, target, sizeof target - 1);
            if (length > 0) {
                target[length] = '\0';
                count += matches(target) ? 1 : 0;
            }
        }
    }
    ::close(dir);
    return count;
}

}  // namespace TestSupport

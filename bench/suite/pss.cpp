/*
 * Takes the kernel's memory summary of the calling process into a stack buffer, finds two of its
 * lines by name and turns their difference into MiB.
 */
#include "pss.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace bench {
namespace {

// The kB of a "Name:   1234 kB" line; negative when there is none.
long field(const char* text, const char* name)
{
    const std::size_t length = std::strlen(name);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        // Comparing only at a line's start, with the colon as part of the name, keeps "Pss:" from
        // matching "Pss_File:" or "SwapPss:".
        if (std::strncmp(line, name, length) == 0) {
            char* end = nullptr;
            const long kib = std::strtol(line + length, &end, 10);
            return end != line + length ? kib : -1;
        }
        line = std::strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    return -1;
}

}  // namespace

double ownPssMiB()
{
    const int fd = ::open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[4096];
    std::size_t size = 0;
    for (;;) {
        // One byte stays free for the terminator; a full buffer asks for zero bytes, gets 0 and so
        // ends the loop.
        const ssize_t n = ::read(fd, text + size, sizeof text - 1 - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text[size] = '\0';
    const long pss = field(text, "Pss:");
    const long file = field(text, "Pss_File:");
    if (pss < 0) {
        return -1;
    }
    // 3072 kB with 1024 kB of file pages gives 2 MiB.
    return static_cast<double>(file >= 0 ? pss - file : pss) / 1024;
}

}  // namespace bench

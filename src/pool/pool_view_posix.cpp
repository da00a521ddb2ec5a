// The pool file read without joining its users: opened read-only, never
// created, and the holds found with F_OFD_GETLK. The kernel does not say which
// process owns an open-file-description lock, but every process that holds
// one shows it in /proc/<pid>/fdinfo, which tells the holders of our user.
#include "pool_view.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pool_file_layout.h"
#include "runtime_dir.h"

namespace BrevaneSDK {
namespace {

bool SlotIsLocked(int fd, int slot) noexcept
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kPoolSlotBytes + slot;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool ReadAll(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

// The slot locks of one open descriptor, from its fdinfo "lock:" lines
// ("lock:\t1: OFDLCK  ADVISORY  WRITE -1 00:2e:1234 72 72").
void NoteHolder(const std::string& fdinfo, std::uint32_t pid, PoolView& view)
{
    std::string text;
    if (!ReadAll(fdinfo, text)) {
        return;
    }
    std::size_t at = 0;
    while ((at = text.find("lock:", at)) != std::string::npos) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end;
        if (line.find("WRITE") == std::string::npos) {
            continue;
        }
        // The last two numbers: the first and the last byte locked.
        const std::size_t lastSpace = line.rfind(' ');
        const std::size_t firstSpace = lastSpace == std::string::npos ? lastSpace : line.rfind(' ', lastSpace - 1);
        if (firstSpace == std::string::npos) {
            continue;
        }
        const long first = std::strtol(line.c_str() + firstSpace + 1, nullptr, 10);
        const long slot = first - static_cast<long>(kPoolSlotBytes);
        if (slot >= 0 && slot < kPoolSlots) {
            view.holder[slot] = pid;
        }
    }
}

void FindHolders(const struct stat& pool, PoolView& view)
{
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return;
    }
    while (const dirent* process = ::readdir(processes)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(process->d_name, &end, 10);
        if (end == process->d_name || *end != '\0') {
            continue;
        }
        const std::string base = std::string("/proc/") + process->d_name;
        DIR* descriptors = ::opendir((base + "/fd").c_str());
        if (descriptors == nullptr) {
            continue;  // another user's process, or gone
        }
        while (const dirent* descriptor = ::readdir(descriptors)) {
            struct stat info {};
            const std::string link = base + "/fd/" + descriptor->d_name;
            if (descriptor->d_name[0] == '.' || ::stat(link.c_str(), &info) != 0 || info.st_dev != pool.st_dev ||
                info.st_ino != pool.st_ino) {
                continue;
            }
            NoteHolder(base + "/fdinfo/" + descriptor->d_name, static_cast<std::uint32_t>(pid), view);
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
}

}  // namespace

PoolView InspectPool(const std::string& /*libraryPath*/) noexcept
{
    PoolView view;
    try {
        VeltrosaIPC::RuntimeDirectoryProblem problem;
        const std::string directory = VeltrosaIPC::UserRuntimeDirectory(&problem);
        if (directory.empty()) {
            view.problem = "no runtime directory: " + problem.path + " " + problem.reason;
            return view;
        }
        view.where = directory + kPoolFileName;
        const int fd = ::open(view.where.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) {
                view.exists = false;
                view.readable = true;
            } else {
                view.problem = std::string("cannot open it: ") + std::strerror(errno);
            }
            return view;
        }
        struct stat info {};
        unsigned char bytes[kPoolWordSize] = {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            ::pread(fd, bytes, sizeof bytes, kPoolWordOffset) < 0) {
            view.problem = "not a readable pool file";
            ::close(fd);
            return view;
        }
        std::memcpy(&view.word, bytes, sizeof view.word);  // a short file reads as zero bits, as for the library
        view.readable = true;
        for (int slot = 0; slot < kPoolSlots; ++slot) {
            if (SlotIsLocked(fd, slot)) {
                view.held |= SlotBit(slot);
            }
        }
        ::close(fd);
        if (view.held != 0) {
            FindHolders(info, view);
        }
    } catch (...) {
        view.problem = "out of memory";
    }
    return view;
}

}  // namespace BrevaneSDK

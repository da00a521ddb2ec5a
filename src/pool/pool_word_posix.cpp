// The pool word as an 8-byte file mapping in the per-user runtime directory.
//
// Who still uses the word is tracked with flock, which the kernel drops when a
// process dies: every process that holds the word keeps a shared lock on the
// pool file. Attach and detach run under an exclusive lock on a companion lock
// file, so "nobody else holds the pool file" is a stable answer while we act on
// it: the first process to attach zeroes the word, the last one to detach
// removes the file. A killed holder therefore cannot keep stale slots alive
// once every other process has let go of the word.
#include "pool_word.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_dir.h"

namespace BrevaneSDK {
namespace {

constexpr char kPoolFileName[] = "/pool";
constexpr char kLockFileName[] = "/pool.lock";
constexpr off_t kWordSize = sizeof(std::uint64_t);

struct Attachment {
    std::atomic<std::uint64_t>* word = nullptr;
    int poolFd = -1;
    pid_t pid = 0;            // the process that attached; a forked child re-attaches
    std::string poolPath;
    std::string lockPath;
};

// Touched only by attach and detach, which the caller serialises.
Attachment attachment;

int OpenPrivateFile(const std::string& path) noexcept
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Flock(int fd, int operation) noexcept
{
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Holds the companion lock file exclusively for its lifetime.
class LifetimeLock {
public:
    explicit LifetimeLock(const std::string& path) noexcept : fd_(OpenPrivateFile(path))
    {
        if (fd_ >= 0 && Flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LifetimeLock()
    {
        if (fd_ >= 0) {
            ::close(fd_);  // drops the lock
        }
    }
    LifetimeLock(const LifetimeLock&) = delete;
    LifetimeLock& operator=(const LifetimeLock&) = delete;
    bool held() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// Forgets an attachment inherited across fork without touching the parent's
// hold: the child's copy of the descriptor shares the parent's lock, so it only
// closes its copy (the lock stays with the parent's descriptor).
void ForgetInherited() noexcept
{
    if (attachment.word != nullptr) {
        ::munmap(static_cast<void*>(attachment.word), kWordSize);
    }
    if (attachment.poolFd >= 0) {
        ::close(attachment.poolFd);
    }
    attachment = Attachment{};
}

std::atomic<std::uint64_t>* Attach() noexcept
{
    std::string dir = ipcmsg::userRuntimeDirectory();
    if (dir.empty()) {
        return nullptr;
    }
    Attachment next;
    try {
        next.poolPath = dir + kPoolFileName;
        next.lockPath = dir + kLockFileName;
    } catch (...) {
        return nullptr;
    }
    LifetimeLock lifetime(next.lockPath);
    if (!lifetime.held()) {
        return nullptr;
    }
    const int fd = OpenPrivateFile(next.poolPath);
    if (fd < 0) {
        return nullptr;
    }
    const bool alone = Flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (alone) {
        // Nobody holds the word: it starts again from 0.
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kWordSize) != 0) {
            ::close(fd);
            return nullptr;
        }
    } else {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_size < kWordSize) {
            ::close(fd);  // a holder always leaves the full word in place
            return nullptr;
        }
    }
    // Converting our exclusive lock is safe: the lifetime lock keeps others out.
    if (Flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* mapped = ::mmap(nullptr, kWordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    next.word = static_cast<std::atomic<std::uint64_t>*>(mapped);
    next.poolFd = fd;
    next.pid = ::getpid();
    attachment = std::move(next);
    return attachment.word;
}

}  // namespace

std::atomic<std::uint64_t>* AttachPoolWord() noexcept
{
    if (attachment.word != nullptr && attachment.pid == ::getpid()) {
        return attachment.word;
    }
    ForgetInherited();
    return Attach();
}

void DetachPoolWord() noexcept
{
    if (attachment.word == nullptr) {
        return;
    }
    if (attachment.pid != ::getpid()) {
        ForgetInherited();
        return;
    }
    ::munmap(static_cast<void*>(attachment.word), kWordSize);
    {
        LifetimeLock lifetime(attachment.lockPath);
        // We hold a shared lock; it converts to exclusive only if no other
        // process holds one, which makes us the last user of the word.
        if (lifetime.held() && Flock(attachment.poolFd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(attachment.poolPath.c_str());
        }
        ::close(attachment.poolFd);
    }
    attachment = Attachment{};
}

}  // namespace BrevaneSDK

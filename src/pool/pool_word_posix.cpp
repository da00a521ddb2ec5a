// The pool word as an 8-byte file in the per-user runtime directory, never
// mapped: pread and pwrite cannot fault, whatever happens to the file. The
// holds and the bookkeeping of who uses the word are open-file-description
// locks on bytes of that file (pool_file_layout.h), which the kernel drops
// when their process dies, and every lock is only tried, never waited for.
//
// A file removed or replaced under us is noticed at the next claim (holding no
// slot, we re-attach to whatever the path holds now). Processes attached to two
// different files can then pick the same slot number; the IPC endpoint's own
// lock still keeps them apart, and Init passes over a slot whose endpoint is
// taken.
#include "pool_word.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module_pool.h"
#include "pool_file_layout.h"
#include "process_life.h"
#include "runtime_dir.h"

namespace BrevaneSDK {
namespace {

using ProcessLife::Descriptor;

// How long an attach waits for another process that is zeroing the word or
// removing the file; one that takes longer is stopped or hostile.
constexpr std::chrono::milliseconds kAttachPatience{250};
constexpr std::chrono::microseconds kRetryPause{100};

// The descriptor of every attachment comes from the descriptor table, so
// that a child forked without exec closes it at the fork itself, whenever the
// fork falls: a child that lives on must keep neither the parent's holds
// (they would outlive the parent) nor its place among the word's users.
// (process_life.h)

bool TryLock(int fd, short type, off_t start, off_t length) noexcept
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool Busy() noexcept
{
    return errno == EAGAIN || errno == EACCES;
}

// Tries a lock until patience runs out; false when it was not had.
bool LockWithin(int fd, short type, off_t start, off_t length, std::chrono::milliseconds patience) noexcept
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (TryLock(fd, type, start, length)) {
            return true;
        }
        if (!Busy() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

Descriptor OpenPrivateFile(const std::string& path) noexcept
{
    const auto create = [&path] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); };
    Descriptor fd;
    do {
        fd = Descriptor::Open(create);
    } while (!fd && errno == EINTR);
    if (!fd) {
        return fd;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        ((info.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0600) != 0)) {
        fd.Close();
    }
    return fd;
}

// Which file a descriptor has open: its identity never changes, so it is
// taken once per attachment.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

bool IdentityOf(int fd, FileIdentity& identity) noexcept
{
    struct stat open {};
    if (::fstat(fd, &open) != 0) {
        return false;
    }
    identity = FileIdentity{open.st_dev, open.st_ino};
    return true;
}

// True while path still names the file of that identity.
bool StillAt(const FileIdentity& identity, const std::string& path) noexcept
{
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && named.st_dev == identity.device && named.st_ino == identity.inode;
}

// A short read (the file was truncated) reads as zero bits.
std::uint64_t ReadWord(int fd) noexcept
{
    unsigned char bytes[kPoolWordSize] = {};
    ssize_t got;
    do {
        got = ::pread(fd, bytes, sizeof bytes, kPoolWordOffset);
    } while (got < 0 && errno == EINTR);
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

void WriteWord(int fd, std::uint64_t word) noexcept
{
    ssize_t put;
    do {
        put = ::pwrite(fd, &word, sizeof word, kPoolWordOffset);
    } while (put < 0 && errno == EINTR);
}

}  // namespace

struct PoolWord::Impl {
    Descriptor fd;
    std::uint64_t held = 0;  // slots this attachment holds
    std::string path;
    FileIdentity file;  // of fd
};

namespace {

// Opens the file at path and joins its users; null when it cannot be had.
PoolWord::Impl* OpenAttachment(const std::string& path) noexcept
{
    const auto deadline = std::chrono::steady_clock::now() + kAttachPatience;
    for (;;) {
        Descriptor fd = OpenPrivateFile(path);
        if (!fd) {
            return nullptr;
        }
        // Write-locked while another process zeroes the word or removes the
        // file; past the patience we go on uncounted rather than wait.
        bool alone = false;
        for (;;) {
            if (TryLock(fd.Get(), F_WRLCK, kPoolUsersByte, 1)) {
                alone = true;
                break;
            }
            if (TryLock(fd.Get(), F_RDLCK, kPoolUsersByte, 1) || !Busy() ||
                std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(kRetryPause);
        }
        FileIdentity file;
        if (!IdentityOf(fd.Get(), file) || !StillAt(file, path)) {
            // The last user removed it meanwhile (or someone else did): open
            // whatever the path holds now.
            fd.Close();
            if (std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            continue;
        }
        if (alone) {
            // Nobody holds the word: it starts again from 0.
            if (::ftruncate(fd.Get(), kPoolWordSize) != 0) {
                return nullptr;
            }
            WriteWord(fd.Get(), 0);
            TryLock(fd.Get(), F_RDLCK, kPoolUsersByte, 1);
        }
        PoolWord::Impl* impl = new (std::nothrow) PoolWord::Impl;
        if (impl == nullptr) {
            return nullptr;
        }
        impl->fd = std::move(fd);
        impl->file = file;
        try {
            impl->path = path;
        } catch (...) {
            delete impl;
            return nullptr;
        }
        return impl;
    }
}

}  // namespace

bool PoolWord::ForgetIfForked() noexcept
{
    if (impl_ == nullptr || !impl_->fd.Inherited()) {
        return false;
    }
    // A forked child: the descriptor went at the fork, and the holds on it
    // are the parent's.
    peekers_.store(0, std::memory_order_seq_cst);  // a parent thread's Peek ended with it
    Publish(nullptr);
    delete impl_;
    impl_ = nullptr;
    return true;
}

PoolWord::Impl* PoolWord::Attached(bool refresh) noexcept
{
    ForgetIfForked();
    if (refresh && impl_ != nullptr && impl_->held == 0 && !StillAt(impl_->file, impl_->path)) {
        Detach();  // removed or replaced: join the word the path holds now
    }
    if (impl_ == nullptr) {
        const std::string dir = VeltrosaIPC::UserRuntimeDirectory();
        if (dir.empty()) {
            return nullptr;
        }
        try {
            impl_ = OpenAttachment(dir + kPoolFileName);
        } catch (...) {
            return nullptr;
        }
        Publish(impl_);
    }
    return impl_;
}

std::uint64_t PoolWord::Read() noexcept
{
    Impl* impl = Attached(true);
    return impl != nullptr ? ReadWord(impl->fd.Get()) : 0;
}

void PoolWord::Publish(Impl* impl) noexcept
{
    published_.store(impl, std::memory_order_seq_cst);
    // A Peek that loaded the one replaced is done with it once it has left.
    while (peekers_.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
}

std::uint64_t PoolWord::Peek() noexcept
{
    peekers_.fetch_add(1, std::memory_order_seq_cst);
    const Impl* impl = published_.load(std::memory_order_seq_cst);
    const std::uint64_t word = impl != nullptr ? ReadWord(impl->fd.Get()) : 0;
    peekers_.fetch_sub(1, std::memory_order_seq_cst);
    if (impl != nullptr) {
        return word;
    }
    // Not attached (no Init yet): the file as it is, without joining its users.
    const std::string dir = VeltrosaIPC::UserRuntimeDirectory();
    if (dir.empty()) {
        return 0;
    }
    const std::string path = dir + kPoolFileName;
    const Descriptor fd = Descriptor::Open([&path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    return fd ? ReadWord(fd.Get()) : 0;
}

bool PoolWord::LockWord(std::chrono::milliseconds patience) noexcept
{
    // Every claim starts here.
    Impl* impl = Attached(true);
    return impl != nullptr && LockWithin(impl->fd.Get(), F_WRLCK, kPoolWordOffset, kPoolWordSize, patience);
}

void PoolWord::UnlockWord() noexcept
{
    if (impl_ != nullptr) {
        TryLock(impl_->fd.Get(), F_UNLCK, kPoolWordOffset, kPoolWordSize);
    }
}

std::uint64_t PoolWord::SetBits(std::uint64_t bits) noexcept
{
    Impl* impl = Attached();
    if (impl == nullptr) {
        return 0;
    }
    const std::uint64_t stored = ReadWord(impl->fd.Get()) | bits;
    WriteWord(impl->fd.Get(), stored);
    return stored;
}

std::uint64_t PoolWord::ClearBits(std::uint64_t bits) noexcept
{
    Impl* impl = Attached();
    if (impl == nullptr) {
        return 0;
    }
    const std::uint64_t stored = ReadWord(impl->fd.Get()) & ~bits;
    WriteWord(impl->fd.Get(), stored);
    return stored;
}

bool PoolWord::Hold(int slot) noexcept
{
    Impl* impl = Attached();
    if (impl == nullptr || (impl->held & SlotBit(slot)) != 0 ||
        !TryLock(impl->fd.Get(), F_WRLCK, kPoolSlotBytes + slot, 1)) {
        return false;
    }
    impl->held |= SlotBit(slot);
    return true;
}

void PoolWord::LetGo(int slot) noexcept
{
    if (ForgetIfForked() || impl_ == nullptr || (impl_->held & SlotBit(slot)) == 0) {
        return;
    }
    TryLock(impl_->fd.Get(), F_UNLCK, kPoolSlotBytes + slot, 1);
    impl_->held &= ~SlotBit(slot);
}

bool PoolWord::Holds(int slot) noexcept
{
    return !ForgetIfForked() && impl_ != nullptr && (impl_->held & SlotBit(slot)) != 0;
}

void PoolWord::Detach() noexcept
{
    if (ForgetIfForked() || impl_ == nullptr) {
        return;
    }
    // The users byte converts to a write lock only if no other process holds
    // it, which makes us the last user of the word.
    if (TryLock(impl_->fd.Get(), F_WRLCK, kPoolUsersByte, 1) && StillAt(impl_->file, impl_->path)) {
        ::unlink(impl_->path.c_str());
    }
    Publish(nullptr);
    delete impl_;  // closing drops every lock
    impl_ = nullptr;
}

}  // namespace BrevaneSDK

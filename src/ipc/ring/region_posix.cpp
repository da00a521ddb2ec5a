// The shared region on POSIX: a memfd of fixed size (sealed against
// shrinking and growing, and against removing those seals), mapped shared and
// kept out of any child forked from this process.
#include "shared_memory.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VeltrosaIPC {
namespace Ring {

namespace {

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
#if defined(F_SEAL_FUTURE_WRITE)
constexpr int kWriteSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
#else
constexpr int kWriteSeals = F_SEAL_WRITE;
#endif

// Maps size bytes of fd, not copied into a forked child (which would then
// hold the peer's memory without the connection it belongs to).
void* MapRegion(int fd, std::size_t size) noexcept
{
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    if (::madvise(base, size, MADV_DONTFORK) != 0) {
        ::munmap(base, size);
        return nullptr;
    }
    return base;
}

}  // namespace

SharedRegion::~SharedRegion()
{
    Release();
}

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)), memfd_(std::move(other.memfd_)),
      generation_(other.generation_)
{}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept
{
    if (this != &other) {
        Release();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        memfd_ = std::move(other.memfd_);
        generation_ = other.generation_;
    }
    return *this;
}

void SharedRegion::Release() noexcept
{
    // In a forked child the mapping is not there, and its addresses may hold
    // something else by now: it is only forgotten.
    if (base_ != nullptr && generation_ == ProcessLife::ForkGeneration()) {
        ::munmap(base_, size_);
    }
    base_ = nullptr;
    size_ = 0;
    memfd_.Close();
}

std::intptr_t SharedRegion::Object() const noexcept
{
    return memfd_.Get();
}

void SharedRegion::CloseObject() noexcept
{
    memfd_.Close();
}

void SharedRegion::Populate(std::size_t from, std::size_t bytes) noexcept
{
#if defined(MADV_POPULATE_WRITE)
    // Before Linux 5.14 this fails, and pages come as they are first written.
    constexpr std::size_t kPage = 4096;
    from -= from % kPage;  // the mapping starts on a page
    if (base_ != nullptr && from < size_) {
        (void)::madvise(static_cast<unsigned char*>(base_) + from, std::min(bytes, size_ - from), MADV_POPULATE_WRITE);
    }
#else
    (void)from;
    (void)bytes;
#endif
}

SharedRegion SharedRegion::Create(std::size_t size, SeamError& error) noexcept
{
    error = SeamError::Failed;
    SharedRegion made;
    made.memfd_ = ProcessLife::Descriptor::Open(
        []() noexcept { return ::memfd_create("veltrosa-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING); });
    const int fd = made.memfd_.Get();
    if (fd < 0 || size == 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, kRequiredSeals) != 0) {
        return SharedRegion();
    }
    made.generation_ = ProcessLife::ForkGeneration();
    made.base_ = MapRegion(fd, size);
    if (made.base_ == nullptr) {
        return SharedRegion();
    }
    made.size_ = size;
    error = SeamError::None;
    return made;
}

bool SharedRegion::HandTo(const PeerLink& peer, Token& token, Deadline deadline, SeamError& error) const noexcept
{
    token = 0;
    if (!memfd_ || memfd_.Inherited()) {
        error = SeamError::Failed;
        return false;
    }
    return Detail::HandOver(memfd_.Get(), peer, deadline, error);
}

SharedRegion SharedRegion::Adopt(const PeerLink& peer, Token, std::size_t size, Deadline deadline,
                                 SeamError& error) noexcept
{
    ProcessLife::Descriptor fd = Detail::TakeOver(peer, deadline, error);
    if (!fd) {
        return SharedRegion();
    }
    return Adopt(static_cast<std::intptr_t>(fd.Release()), size, error);
}

SharedRegion SharedRegion::Adopt(std::intptr_t object, std::size_t size, SeamError& error) noexcept
{
    SharedRegion taken;
    taken.memfd_ = ProcessLife::Descriptor::Adopt(static_cast<int>(object));
    // Before any mapping: a memfd (only those take seals) of exactly this
    // size that can be neither shrunk nor grown, nor unsealed, so that no
    // access to the mapping can ever fall past its end. It must stay
    // writable: we publish our position in it.
    const int fd = taken.memfd_.Get();
    struct stat status {};
    const int seals = fd < 0 ? -1 : ::fcntl(fd, F_GET_SEALS);
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || size == 0 ||
        static_cast<unsigned long long>(status.st_size) != size || seals < 0 ||
        (seals & kRequiredSeals) != kRequiredSeals || (seals & kWriteSeals) != 0) {
        error = SeamError::Refused;
        return SharedRegion();
    }
    taken.generation_ = ProcessLife::ForkGeneration();
    taken.base_ = MapRegion(fd, size);
    if (taken.base_ == nullptr) {
        error = SeamError::Failed;
        return SharedRegion();
    }
    taken.size_ = size;
    error = SeamError::None;
    return taken;
}

}  // namespace Ring
}  // namespace VeltrosaIPC

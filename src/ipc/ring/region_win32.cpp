// The shared region on Windows: a pagefile-backed section, every page
// committed when it is made (SEC_COMMIT), so that no access to a view of it
// can fault; sections are never resized.
#include "shared_memory.h"

#include <utility>

#include <windows.h>

namespace VeltrosaIPC {
namespace Ring {

namespace {

// True when the view at base holds exactly size bytes (in whole pages), all
// of them committed and writable.
bool ViewIsCommitted(void* base, std::size_t size) noexcept
{
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const std::size_t wanted = (size + page - 1) / page * page;
    std::size_t covered = 0;
    auto* at = static_cast<unsigned char*>(base);
    for (;;) {
        MEMORY_BASIC_INFORMATION region{};
        if (::VirtualQuery(at + covered, &region, sizeof region) != sizeof region || region.AllocationBase != base) {
            break;  // past the view
        }
        if (region.State != MEM_COMMIT || (region.Protect & (PAGE_READWRITE | PAGE_WRITECOPY)) == 0 ||
            (region.Protect & PAGE_GUARD) != 0) {
            return false;
        }
        covered += region.RegionSize;
    }
    return covered == wanted;
}

}  // namespace

SharedRegion::~SharedRegion()
{
    Release();
}

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)),
      section_(std::exchange(other.section_, nullptr))
{}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept
{
    if (this != &other) {
        Release();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        section_ = std::exchange(other.section_, nullptr);
    }
    return *this;
}

void SharedRegion::Release() noexcept
{
    if (base_ != nullptr) {
        ::UnmapViewOfFile(base_);
    }
    if (section_ != nullptr) {
        ::CloseHandle(section_);
    }
    base_ = nullptr;
    size_ = 0;
    section_ = nullptr;
}

std::intptr_t SharedRegion::Object() const noexcept
{
    return reinterpret_cast<std::intptr_t>(section_);
}

void SharedRegion::CloseObject() noexcept
{
    if (section_ != nullptr) {
        ::CloseHandle(section_);
        section_ = nullptr;
    }
}

void SharedRegion::Populate(std::size_t /*from*/, std::size_t /*bytes*/) noexcept
{
    // The section is committed when made; its pages come as they are first
    // touched, as on POSIX without the advice.
}

SharedRegion SharedRegion::Create(std::size_t size, SeamError& error) noexcept
{
    error = SeamError::Failed;
    if (size == 0) {
        return SharedRegion();
    }
    SharedRegion made;
    const auto wide = static_cast<unsigned long long>(size);
    // No name, no inheritance: only a duplicate reaches the peer.
    made.section_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                         static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide), nullptr);
    if (made.section_ == nullptr) {
        return SharedRegion();
    }
    made.base_ = ::MapViewOfFile(made.section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (made.base_ == nullptr) {
        return SharedRegion();
    }
    made.size_ = size;
    error = SeamError::None;
    return made;
}

bool SharedRegion::HandTo(const PeerLink& peer, Token& token, Deadline, SeamError& error) const noexcept
{
    return Detail::HandOver(section_, peer, token, error);
}

SharedRegion SharedRegion::Adopt(const PeerLink&, Token token, std::size_t size, Deadline, SeamError& error) noexcept
{
    void* section = Detail::TakeOver(token, error);
    if (section == nullptr) {
        return SharedRegion();
    }
    return Adopt(reinterpret_cast<std::intptr_t>(section), size, error);
}

SharedRegion SharedRegion::Adopt(std::intptr_t object, std::size_t size, SeamError& error) noexcept
{
    SharedRegion taken;
    taken.section_ = reinterpret_cast<void*>(object);
    // The whole section, to see all of it: a section of another size, or one
    // only reserved (SEC_RESERVE) whose pages would fault, is refused before
    // anything in it is touched.
    taken.base_ =
        taken.section_ == nullptr ? nullptr : ::MapViewOfFile(taken.section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (taken.base_ == nullptr || size == 0 || !ViewIsCommitted(taken.base_, size)) {
        error = SeamError::Refused;
        return SharedRegion();
    }
    taken.size_ = size;
    error = SeamError::None;
    return taken;
}

}  // namespace Ring
}  // namespace VeltrosaIPC

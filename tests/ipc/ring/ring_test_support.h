// Test support for the byte ring: a region in this process's own memory, and
// the raw bytes of a record as the peer would write them.
#pragma once

#include "ring/byte_ring.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace RingTest {

using VeltrosaIPC::Ring::RecordKind;
using VeltrosaIPC::Ring::RingView;

// Zeroed memory for one ring, aligned as a mapping would be.
class LocalRegion {
public:
    explicit LocalRegion(std::size_t capacity)
        : storage_(VeltrosaIPC::Ring::RegionSize(capacity) + kAlign), size_(VeltrosaIPC::Ring::RegionSize(capacity))
    {
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        base_ = storage_.data() + (kAlign - address % kAlign) % kAlign;
    }
    unsigned char* Base() const noexcept { return base_; }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::size_t kAlign = 4096;
    std::vector<unsigned char> storage_;
    unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
};

// Bytes 0..n-1 of a body numbered `seed`, each one different from its neighbours'.
inline std::vector<unsigned char> Pattern(std::size_t size, unsigned seed)
{
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 8));
    }
    return bytes;
}

// A record header at `offset` of the data, with any fields.
inline void RawHeader(const RingView& view, std::size_t offset, std::uint32_t length, std::uint8_t kind,
                      std::uint32_t zero = 0)
{
    const std::uint64_t word = length | (std::uint64_t{kind} << 32) | (std::uint64_t{zero} << 40);
    std::memcpy(view.data() + offset, &word, sizeof word);
}

inline void RawHeader(const RingView& view, std::size_t offset, std::uint32_t length, RecordKind kind)
{
    RawHeader(view, offset, length, static_cast<std::uint8_t>(kind));
}

// The region's words of the control lines, as a peer sees them.
inline std::uint64_t& HeadWord(const RingView& view)
{
    return *reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(view.Control()) +
                                             VeltrosaIPC::Ring::kRingHeadOffset);
}
inline std::uint64_t& TailWord(const RingView& view)
{
    return *reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(view.Control()) +
                                             VeltrosaIPC::Ring::kRingTailOffset);
}

}  // namespace RingTest

// How the producer copies a body into the shared region.
#pragma once

#include <cstddef>
#include <cstring>

namespace VeltrosaIPC {
namespace Ring {

// From this many bytes on, a copy into the region bypasses the producer's
// caches (below it, a record is small enough to come cheaper from them).
constexpr std::size_t kStreamingCopyFrom = 16 * 1024;

// Copies size bytes into the region as memcpy would, with stores that bypass
// our caches, and makes them visible before any store that follows the call.
//
// The consumer runs on another core and reads what we write once: written
// through our caches, every line the ring reuses is first taken back from
// the consumer's core, and the copy stalls on that traffic. Non-temporal
// stores go to memory directly, and the consumer reads them as a stream.
void StreamIntoRegion(void* to, const void* from, std::size_t size) noexcept;

// Asks for the line at `at` for writing, without waiting for it. The lines
// the producer writes next were last read by the consumer, on another core:
// a store to one waits for the line to come back, and the first locked
// instruction after the store (the caller's mutex) waits for the store. A
// plain prefetch, which __builtin_prefetch(at, 1) is on x86-64 unless the
// build targets PREFETCHW, would fetch the line to be shared and leave the
// store to take it over all the same.
void PrefetchForWriting(const void* at) noexcept;

// What the producer copies into the region: as memcpy would, large copies
// with StreamIntoRegion.
inline void CopyIntoRegion(void* to, const void* from, std::size_t size) noexcept
{
    if (size < kStreamingCopyFrom) {
        std::memcpy(to, from, size);
    } else {
        StreamIntoRegion(to, from, size);
    }
}

}  // namespace Ring
}  // namespace VeltrosaIPC

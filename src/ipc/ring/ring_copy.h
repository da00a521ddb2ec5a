// How the producer copies a body into the shared region.
#pragma once

#include <cstddef>

namespace VeltrosaIPC {
namespace Ring {

// From this many bytes on, a copy into the region bypasses the producer's
// caches (below it, a record is small enough to come cheaper from them).
constexpr std::size_t kStreamingCopyFrom = 16 * 1024;

// Copies size bytes into the region as memcpy would, and like memcpy's
// stores they are visible before any store that follows the call.
//
// The consumer runs on another core and reads what we write once: written
// through our caches, every line the ring reuses is first taken back from
// the consumer's core, and the copy stalls on that traffic. Large copies
// therefore go to memory directly (non-temporal stores, fenced before the
// call returns), which the consumer then reads as a plain stream.
void CopyIntoRegion(void* to, const void* from, std::size_t size) noexcept;

}  // namespace Ring
}  // namespace VeltrosaIPC

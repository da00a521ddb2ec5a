#include "ring_copy.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#  include <emmintrin.h>
#  define VELTROSA_STREAMING_STORES 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#  include <cpuid.h>
#  define VELTROSA_PREFETCHW 1
#endif

namespace VeltrosaIPC {
namespace Ring {

#if defined(VELTROSA_PREFETCHW)
namespace {

// PREFETCHW is CPUID 0x80000001 ECX bit 8. Processors without it may not
// take the instruction as a no-op, so it is asked once.
bool HasPrefetchW() noexcept
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
}

const bool kHasPrefetchW = HasPrefetchW();

}  // namespace
#endif

void PrefetchForWriting(const void* at) noexcept
{
#if defined(VELTROSA_PREFETCHW)
    if (kHasPrefetchW) {
        __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
        return;
    }
#endif
    __builtin_prefetch(at, 1);
}

void StreamIntoRegion(void* to, const void* from, std::size_t size) noexcept
{
#if defined(VELTROSA_STREAMING_STORES)
    if (size >= 64) {
        auto* out = static_cast<unsigned char*>(to);
        const auto* in = static_cast<const unsigned char*>(from);
        // Whole lines from the first line boundary on, so that each line
        // leaves the core in one piece.
        const std::size_t lead = (64 - reinterpret_cast<std::uintptr_t>(out) % 64) % 64;
        std::memcpy(out, in, lead);
        out += lead;
        in += lead;
        size -= lead;
        for (; size >= 64; size -= 64, out += 64, in += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
        }
        std::memcpy(out, in, size);
        // Non-temporal stores are not ordered with later stores, a release
        // store of head (a plain store on x86-64) among them: the fence makes
        // them visible before whatever publishes them.
        _mm_sfence();
        return;
    }
#endif
    std::memcpy(to, from, size);
}

}  // namespace Ring
}  // namespace VeltrosaIPC

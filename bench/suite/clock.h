// One clock for every process of a run: CLOCK_MONOTONIC is machine-wide, so a
// send time stamped in one process can be compared with an arrival in another.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

namespace bench {

inline std::int64_t nowNs() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Send times travel in the first 8 bytes of a body.
inline void stampBody(char* body, std::int64_t ns) noexcept
{
    std::memcpy(body, &ns, sizeof ns);
}

inline std::int64_t bodyStamp(const char* body) noexcept
{
    std::int64_t ns;
    std::memcpy(&ns, body, sizeof ns);
    return ns;
}

}  // namespace bench

// Other processes' share of the pool word, played inside the test process: a
// second attachment to the word holds slots exactly as another process would.
// Reads like the atomic word the tests once used, with every set bit a slot
// that a live neighbour holds.
#pragma once

#include <cstdint>

#include "pool_word.h"

namespace PoolTest {

class PoolNeighbours {
public:
    // The word as it is now.
    std::uint64_t Load();
    // The neighbours hold exactly the slots of word, and the word reads word.
    void Store(std::uint64_t word);
    // The neighbours take the slots of bits as well / let go of those outside mask.
    void FetchOr(std::uint64_t bits);
    void FetchAnd(std::uint64_t mask);

    // The neighbours hold exactly these slots; the word is left as it is.
    void Hold(std::uint64_t slots);
    // Writes the word as it is, whatever is held (a stale or damaged word).
    void Write(std::uint64_t word);
    std::uint64_t Held() const { return held_; }
    BrevaneSDK::PoolWord& Word() { return others_; }

private:
    BrevaneSDK::PoolWord others_;
    std::uint64_t held_ = 0;
};

}  // namespace PoolTest

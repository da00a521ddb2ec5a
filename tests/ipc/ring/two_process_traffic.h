// The traffic of the two-process tests of the ring: bodies of 16 B to beyond
// the ring's size, each side sleeping on its doorbell whenever it must, the
// same on both platforms. A wait that ends by its (generous) limit instead of
// a ring is a lost wake-up.
#pragma once

#include "ring/byte_ring.h"
#include "ring/shared_memory.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace RingTest {

using namespace VeltrosaIPC::Ring;

constexpr std::size_t kTrafficCapacity = 64 * 1024;
constexpr unsigned kTrafficCount = 20000;
constexpr std::size_t kTrafficMaxBody = 1 << 20;

inline std::size_t TrafficSize(unsigned i)
{
    constexpr std::size_t kSizes[] = {16, 0, 4096, 16, 200000, 16, 16, 1000};
    return kSizes[i % (sizeof kSizes / sizeof kSizes[0])];
}

inline unsigned char TrafficByte(unsigned i, std::size_t at)
{
    return static_cast<unsigned char>(i * 31 + at);
}

inline Doorbell::WaitEnd WaitLimited(Doorbell& bell)
{
    return bell.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20));
}

// The first wait on a flag set anew: kRecheckAfter, then the side looks again.
inline bool WaitShort(Doorbell& bell)
{
    return bell.Wait(std::chrono::steady_clock::now() + kRecheckAfter) == Doorbell::WaitEnd::Rung;
}

// The consuming side: 0 once every body came whole and in order, else what went wrong:
// 11/12 a wrong body, 13 a broken ring, 14 a wait ended by its limit.
inline int ConsumeTraffic(RingConsumer& consumer, Doorbell& data, Doorbell& space)
{
    std::vector<unsigned char> out;
    unsigned got = 0;
    while (got < kTrafficCount) {
        const auto read = consumer.Read(out);
        if (read.wakeProducer) {
            space.Ring();
        }
        if (read.status == RingConsumer::Status::Body) {
            if (out.size() != TrafficSize(got)) {
                return 11;
            }
            for (std::size_t at = 0; at < out.size(); ++at) {
                if (out[at] != TrafficByte(got, at)) {
                    return 12;
                }
            }
            ++got;
            continue;
        }
        if (read.status == RingConsumer::Status::Broken) {
            return 13;
        }
        if (consumer.PrepareToSleep()) {
            if (!WaitShort(data) && !consumer.Pending() && WaitLimited(data) != Doorbell::WaitEnd::Rung) {
                return 14;
            }
            consumer.StopSleeping();
        }
    }
    return 0;
}

// The producing side: 0 once every body went in, else 21 a broken ring, 24 a
// wait ended by its limit.
inline int ProduceTraffic(RingProducer& producer, Doorbell& data, Doorbell& space)
{
    std::vector<unsigned char> body;
    for (unsigned i = 0; i < kTrafficCount; ++i) {
        body.resize(TrafficSize(i));
        for (std::size_t at = 0; at < body.size(); ++at) {
            body[at] = TrafficByte(i, at);
        }
        std::size_t done = 0;
        bool freshFlag = true;
        for (;;) {
            const auto put = producer.Put(body.data(), body.size(), done);
            if (put.wakeConsumer) {
                data.Ring();
            }
            if (put.status == RingProducer::Status::Done) {
                break;
            }
            if (put.status != RingProducer::Status::Full) {
                return 21;
            }
            if (!producer.PrepareToWait()) {
                freshFlag = true;
            } else if (freshFlag) {
                freshFlag = WaitShort(space);  // ran out: the flag stands, put again
            } else if (WaitLimited(space) != Doorbell::WaitEnd::Rung) {
                return 24;
            } else {
                freshFlag = true;
            }
        }
        producer.StopWaiting();
    }
    return 0;
}

}  // namespace RingTest

// What a faulty or hostile peer may write into the region: every position and
// record header that no honest peer writes is found out, the side that reads
// it reports the ring broken and stays so, and nothing it was given is read
// past the region.
#include "ring_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace VeltrosaIPC::Ring;
using namespace RingTest;

namespace {

constexpr std::size_t kCapacity = 4096;
constexpr std::size_t kMaxBody = 3000;
constexpr std::uint8_t kWhole = static_cast<std::uint8_t>(RecordKind::Whole);

struct Harness {
    Harness() : region(kCapacity)
    {
        EXPECT_TRUE(RingView::Format(region.Base(), region.size(), kCapacity, view));
        consumer = RingConsumer(view, kMaxBody);
        producer = RingProducer(view, kMaxBody, 1000);
    }
    // Reads until the consumer says something other than Body.
    RingConsumer::Status Drain()
    {
        for (int i = 0; i < 100; ++i) {
            const auto status = consumer.Read(out).status;
            if (status != RingConsumer::Status::Body) {
                return status;
            }
        }
        return RingConsumer::Status::Body;
    }
    std::vector<unsigned char> out;  // one for every read: a body in fragments comes together in it
    void Put(std::size_t size)
    {
        std::size_t done = 0;
        const auto body = Pattern(size, 0);
        EXPECT_EQ(producer.Put(body.data(), body.size(), done).status, RingProducer::Status::Done);
    }

    LocalRegion region;
    RingView view;
    RingConsumer consumer{RingView{}, 0};
    RingProducer producer{RingView{}, 0};
};

struct ConsumerCase {
    const char* name;
    std::function<void(Harness&)> peer;  // what the producing peer writes
};

// Each case as the producing peer would write it, after zero or more honest
// records that the consumer has read.
const ConsumerCase kConsumerCases[] = {
    {"HeadNotOnARecordBoundary", [](Harness& h) { HeadWord(h.view) = 4; }},
    {"HeadMoreThanACapacityAhead",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, RecordKind::Whole);
         HeadWord(h.view) = kCapacity + 8;
     }},
    {"HeadGoesBack",
     [](Harness& h) {
         h.Put(8);
         h.Put(8);
         std::vector<unsigned char> out;
         h.consumer.Read(out);  // knows of both records now, has read one
         HeadWord(h.view) = 16;
     }},
    {"HeadBeforeTheTail",
     [](Harness& h) {
         h.Put(8);
         EXPECT_EQ(h.Drain(), RingConsumer::Status::Empty);
         h.Put(8);
         HeadWord(h.view) = 0;
     }},
    {"HeadWrapsAround", [](Harness& h) { HeadWord(h.view) = ~std::uint64_t{7}; }},
    {"ZeroBytesOfTheHeaderSet",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, kWhole, 1);
         HeadWord(h.view) = 16;
     }},
    {"KindZero",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, 0);
         HeadWord(h.view) = 16;
     }},
    {"KindUnknown",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, 6);
         HeadWord(h.view) = 16;
     }},
    {"KindAllOnes",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, 0xFF);
         HeadWord(h.view) = 16;
     }},
    {"RecordPastTheHead",
     [](Harness& h) {
         RawHeader(h.view, 0, 9, RecordKind::Whole);  // 24 bytes
         HeadWord(h.view) = 16;
     }},
    {"RecordPastTheEndOfTheData",
     [](Harness& h) {
         for (int i = 0; i < 4; ++i) {
             h.Put(1000);  // 4032 bytes
         }
         EXPECT_EQ(h.Drain(), RingConsumer::Status::Empty);
         RawHeader(h.view, 4032, 100, RecordKind::Whole);  // 112 bytes where 64 are left
         HeadWord(h.view) = 4032 + 112;
     }},
    {"LengthOfFourGigabytes",
     [](Harness& h) {
         RawHeader(h.view, 0, 0xFFFFFFFF, RecordKind::Whole);
         HeadWord(h.view) = kCapacity;
     }},
    {"PaddingAtTheStart",
     [](Harness& h) {
         RawHeader(h.view, 0, kCapacity - 8, RecordKind::Padding);
         HeadWord(h.view) = kCapacity;
     }},
    {"PaddingShortOfTheEnd",
     [](Harness& h) {
         h.Put(1000);
         EXPECT_EQ(h.Drain(), RingConsumer::Status::Empty);
         RawHeader(h.view, 1008, 8, RecordKind::Padding);
         HeadWord(h.view) = 1008 + 16;
     }},
    {"PaddingPastTheHead",
     [](Harness& h) {
         h.Put(1000);
         EXPECT_EQ(h.Drain(), RingConsumer::Status::Empty);
         RawHeader(h.view, 1008, kCapacity - 1008 - 8, RecordKind::Padding);
         HeadWord(h.view) = 1008 + 16;
     }},
    {"MiddleWithoutFirst",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, RecordKind::Middle);
         HeadWord(h.view) = 16;
     }},
    {"LastWithoutFirst",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, RecordKind::Last);
         HeadWord(h.view) = 16;
     }},
    {"WholeWithinFragments",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, RecordKind::First);
         RawHeader(h.view, 16, 8, RecordKind::Whole);
         HeadWord(h.view) = 32;
     }},
    {"FirstWithinFragments",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, RecordKind::First);
         RawHeader(h.view, 16, 8, RecordKind::First);
         HeadWord(h.view) = 32;
     }},
    {"EmptyFirst",
     [](Harness& h) {
         RawHeader(h.view, 0, 0, RecordKind::First);
         HeadWord(h.view) = 8;
     }},
    {"EmptyMiddle",
     [](Harness& h) {
         RawHeader(h.view, 0, 8, RecordKind::First);
         RawHeader(h.view, 16, 0, RecordKind::Middle);
         HeadWord(h.view) = 24;
     }},
    {"WholeOverTheLimit",
     [](Harness& h) {
         RawHeader(h.view, 0, kMaxBody + 1, RecordKind::Whole);
         HeadWord(h.view) = RecordSize(kMaxBody + 1);
     }},
    {"FragmentsOverTheLimit",
     [](Harness& h) {
         // 1000 + 1000 + 1001 > 3000, the Last after the consumer took the others.
         std::uint64_t head = 0;
         for (const std::uint32_t length : {1000u, 1000u}) {
             RawHeader(h.view, static_cast<std::size_t>(head % kCapacity), length,
                       head == 0 ? RecordKind::First : RecordKind::Middle);
             head += RecordSize(length);
         }
         HeadWord(h.view) = head;
         EXPECT_EQ(h.Drain(), RingConsumer::Status::Empty);
         RawHeader(h.view, static_cast<std::size_t>(head), 1001, RecordKind::Last);
         HeadWord(h.view) = head + RecordSize(1001);
     }},
};

class HostileProducer : public ::testing::TestWithParam<ConsumerCase> {};

TEST_P(HostileProducer, ConsumerReportsTheRingBroken)
{
    Harness h;
    GetParam().peer(h);
    EXPECT_EQ(h.Drain(), RingConsumer::Status::Broken);
    EXPECT_TRUE(h.consumer.Broken());
    // Broken for good: an honest record afterwards changes nothing.
    HeadWord(h.view) = 0;
    EXPECT_EQ(h.Drain(), RingConsumer::Status::Broken);
    EXPECT_FALSE(h.consumer.PrepareToSleep());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileProducer, ::testing::ValuesIn(kConsumerCases),
                         [](const ::testing::TestParamInfo<ConsumerCase>& param) { return param.param.name; });

// The same bytes with one field honest: what the table refuses is what is
// wrong in each case, not the setting around it.
TEST(HostileProducer, HonestNeighboursOfTheCasesAreTaken)
{
    Harness h;
    RawHeader(h.view, 0, 8, RecordKind::First);
    RawHeader(h.view, 16, 8, RecordKind::Middle);
    RawHeader(h.view, 32, 8, RecordKind::Last);
    RawHeader(h.view, 48, 0, RecordKind::Whole);
    HeadWord(h.view) = 56;
    std::vector<unsigned char> out;
    EXPECT_EQ(h.consumer.Read(out).status, RingConsumer::Status::Body);
    EXPECT_EQ(out.size(), 24u);
    EXPECT_EQ(h.consumer.Read(out).status, RingConsumer::Status::Body);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(h.consumer.Read(out).status, RingConsumer::Status::Empty);
}

// The body is copied out: what the peer writes over it afterwards does not
// reach what the consumer handed on.
TEST(HostileProducer, BodyIsCopiedOutOfTheRegion)
{
    Harness h;
    h.Put(64);
    std::vector<unsigned char> out;
    ASSERT_EQ(h.consumer.Read(out).status, RingConsumer::Status::Body);
    std::memset(h.view.data(), 0xAB, 72);
    EXPECT_EQ(out, Pattern(64, 0));
}

struct ProducerCase {
    const char* name;
    std::uint64_t tail;  // what the consuming peer publishes after 4 records of 1008 bytes
};

const ProducerCase kProducerCases[] = {
    {"TailPastTheHead", 5000},  // the producer pads to 4096 first
    {"TailNotOnARecordBoundary", 1004},
    {"TailFarAhead", ~std::uint64_t{7}},
};

class HostileConsumer : public ::testing::TestWithParam<ProducerCase> {};

TEST_P(HostileConsumer, ProducerReportsTheRingBroken)
{
    Harness h;
    for (int i = 0; i < 4; ++i) {
        h.Put(1000);
    }
    TailWord(h.view) = GetParam().tail;
    std::size_t done = 0;
    const auto body = Pattern(1000, 1);
    EXPECT_EQ(h.producer.Put(body.data(), body.size(), done).status, RingProducer::Status::Broken);
    EXPECT_TRUE(h.producer.Broken());
    TailWord(h.view) = 4 * 1008;
    EXPECT_EQ(h.producer.Put(body.data(), body.size(), done).status, RingProducer::Status::Broken);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileConsumer, ::testing::ValuesIn(kProducerCases),
                         [](const ::testing::TestParamInfo<ProducerCase>& param) { return param.param.name; });

TEST(HostileConsumer, TailGoingBackIsBroken)
{
    Harness h;
    for (int i = 0; i < 4; ++i) {
        h.Put(1000);
    }
    TailWord(h.view) = 2 * 1008;
    h.Put(1000);  // sees the tail at 2016
    TailWord(h.view) = 1008;
    std::size_t done = 0;
    const auto body = Pattern(1000, 1);
    h.producer.Put(body.data(), body.size(), done);  // fits in what it knows
    EXPECT_EQ(h.producer.Put(body.data(), body.size(), done).status, RingProducer::Status::Broken);
}

// The header is read once at attach: a region that is not a ring of its own
// size is refused before anything else is looked at.
struct AttachCase {
    const char* name;
    std::size_t offset;  // of the 32-bit word changed in the header
    std::uint32_t value;
    std::size_t size;  // the region's size as the seam found it
};

const AttachCase kAttachCases[] = {
    {"WrongMagic", 0, 0x474E5257, RegionSize(kCapacity)},
    {"WrongVersion", 4, 2, RegionSize(kCapacity)},
    {"CapacityNotAPowerOfTwo", 8, 5000, RegionSize(kCapacity)},
    {"CapacityLargerThanTheRegion", 8, 8192, RegionSize(kCapacity)},
    {"CapacitySmallerThanTheRegion", 8, 4096, RegionSize(kCapacity) + 4096},
    {"CapacityAboveFourGigabytes", 12, 1, RegionSize(kCapacity)},
    {"RegionSmallerThanTheControlLines", 0, kRingMagic, 100},
};

class HostileCreator : public ::testing::TestWithParam<AttachCase> {};

TEST_P(HostileCreator, AttachRefusesTheRegion)
{
    LocalRegion region(2 * kCapacity);
    RingView view;
    ASSERT_TRUE(RingView::Format(region.Base(), RegionSize(kCapacity), kCapacity, view));
    RingView attached;
    ASSERT_TRUE(RingView::Attach(region.Base(), RegionSize(kCapacity), attached)) << "the honest region";
    const auto& c = GetParam();
    std::memcpy(region.Base() + c.offset, &c.value, sizeof c.value);
    EXPECT_FALSE(RingView::Attach(region.Base(), c.size, attached));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileCreator, ::testing::ValuesIn(kAttachCases),
                         [](const ::testing::TestParamInfo<AttachCase>& param) { return param.param.name; });

}  // namespace

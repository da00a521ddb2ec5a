// A ring record is one whole post stamped with the producer's socket count;
// anything else that comes out of the ring is refused.
#include "ring/ring_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace VeltrosaIPC {
namespace Ring {
namespace {

using Bytes = std::vector<unsigned char>;

// Tests how bytes taken from the ring are decoded as a record, and how a first fragment tells the
// size of its whole frame. The helper builds the input: a post gets its count through the record
// header encoder, while other kinds carry the same number as a correlation id. The stated body
// length is passed apart from the body itself, so a test can make the two disagree. The decoding
// tests then vary one property at a time around a post that is accepted.
Bytes Record(FrameKind kind, std::uint64_t count, const std::string& body, std::int32_t dataLen)
{
    TagIPCMessageItem item;
    item.msgId = 0x960001;
    item.dataLen = dataLen;
    unsigned char header[kFrameHeaderSize];
    if (kind == FrameKind::Post) {
        EncodeRecordHeader(item, count, header);
    } else {
        EncodeFrameHeader(kind, count, item, header);
    }
    Bytes bytes(sizeof header + body.size());
    std::memcpy(bytes.data(), header, sizeof header);
    if (!body.empty()) {
        std::memcpy(bytes.data() + sizeof header, body.data(), body.size());
    }
    return bytes;
}

TEST(RingRecord, AWholePostStampedWithTheSocketCountIsTaken)
{
    // The body is exactly as long as the limit of 4 passed below, so the limit itself is still
    // allowed.
    const Bytes bytes = Record(FrameKind::Post, 42, "text", 4);
    RingRecord record;
    ASSERT_TRUE(DecodeRecord(bytes.data(), bytes.size(), 4, record));
    EXPECT_EQ(record.socketCount, 42u);
    EXPECT_EQ(record.header.item.msgId, 0x960001);
    // The body is a pointer into the record with no terminator, so the length has to be given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.body), 4), "text");
}

TEST(RingRecord, AnythingButOneWholePostWithinTheLargestBodyIsRefused)
{
    Bytes trailing = Record(FrameKind::Post, 1, "text", 4);
    trailing.push_back(0);
    // The header promises four bytes and none follow.
    Bytes headerOnly = Record(FrameKind::Post, 1, "", 4);
    // The stated length is 0, so the missing last byte of the header is the only thing wrong.
    Bytes cutHeader = Record(FrameKind::Post, 1, "", 0);
    cutHeader.pop_back();
    Bytes badMagic = Record(FrameKind::Post, 1, "text", 4);
    badMagic[0] = 'X';
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"bytes after the post", trailing},
        {"a body shorter than its length", headerOnly},
        {"half a header", cutHeader},
        {"not a frame", badMagic},
        {"a request", Record(FrameKind::Request, 1, "text", 4)},
        {"a reply", Record(FrameKind::Reply, 1, "text", 4)},
        {"ring control", Record(FrameKind::Control, 1, "text", 4)},
        {"a body above the largest", Record(FrameKind::Post, 1, "texts", 5)},
        {"nothing", Bytes{}},
    };
    // The limit is 4 for every case. "texts" with a stated length of 5 is consistent in itself, so
    // only the limit can refuse it.
    for (const auto& c : cases) {
        RingRecord record;
        EXPECT_FALSE(DecodeRecord(c.bytes.data(), c.bytes.size(), 4, record)) << c.what;
    }
    RingRecord record;
    // A null pointer is refused even when the length claims a full header, so it has to be checked
    // before any byte is read.
    EXPECT_FALSE(DecodeRecord(nullptr, kFrameHeaderSize, 4, record));
}

// What the first fragment of a body says it will take: only the header of a
// frame announces a size.
TEST(RingRecord, AFirstFragmentAnnouncesItsFramesSize)
{
    // Only 100 bytes of body are present while the header states 1048576, as in the first fragment
    // of a large post. The announced size must come from the header, not from the bytes at hand.
    const Bytes large = Record(FrameKind::Post, 1, std::string(100, 'x'), 1 << 20);
    Bytes badMagic = large;
    badMagic[0] = 'X';
    const struct {
        const char* what;
        Bytes bytes;
        std::size_t length;
        std::size_t announced;
    } cases[] = {
        {"the start of a large frame", large, large.size(), kFrameHeaderSize + (1 << 20)},
        {"a header alone", large, kFrameHeaderSize, kFrameHeaderSize + (1 << 20)},
        {"a whole frame", Record(FrameKind::Post, 1, "text", 4), kFrameHeaderSize + 4, kFrameHeaderSize + 4},
        {"half a header", large, kFrameHeaderSize - 1, 0},
        {"not a frame", badMagic, badMagic.size(), 0},
        {"a length no frame has", Record(FrameKind::Post, 1, "", -1), kFrameHeaderSize, 0},
    };
    for (const auto& c : cases) {
        // The length is passed apart from the vector's size, so the same bytes also serve as a
        // bare header and as one cut a byte short. Zero means nothing is announced, which is also
        // the result for a stated length of -1.
        EXPECT_EQ(AnnouncedFrameSize(c.bytes.data(), c.length), c.announced) << c.what;
    }
    EXPECT_EQ(AnnouncedFrameSize(nullptr, kFrameHeaderSize), 0u);
}

}  // namespace
}  // namespace Ring
}  // namespace VeltrosaIPC

// The frame codec: header layout, the decoder's verdicts, and a randomized run
// that feeds it arbitrary and damaged bytes.
#include "frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace VeltrosaIPC {
namespace {

using Status = DecodeResult::Status;
using Bytes = std::vector<unsigned char>;

// Leaves data at its default, so a caller that wants a body passes the bytes to Encode separately.
// The constants are tied to the byte table in HeaderBytesAreLittleEndianAtFixedOffsets; changing
// one here means changing its row there.
TagIPCMessageItem MakeItem(std::int32_t dataLen)
{
    TagIPCMessageItem item;
    item.dstModuleId = 0x860000;
    item.srcModuleId = 0x960000;
    item.msgId = 0x860001;
    item.syncMsgId = 0x860001;
    item.reserved = -1;
    item.tickCount = 0xFEDCBA98u;
    item.dataLen = dataLen;
    item.itemFlag = 1;
    return item;
}

// Does not compare body.size() with item.dataLen. A caller that wants a decodable frame must keep
// the two equal; the header layout test passes dataLen 3 with no body on purpose and gets the bare
// header back.
Bytes Encode(FrameKind kind, std::uint64_t id, const TagIPCMessageItem& item, const Bytes& body)
{
    unsigned char header[kFrameHeaderSize];
    EncodeFrameHeader(kind, id, item, header);
    Bytes out(kFrameHeaderSize + body.size());
    std::memcpy(out.data(), header, kFrameHeaderSize);
    // An empty vector may return a null data(), and memcpy must not be given null even for zero
    // bytes.
    if (!body.empty()) {
        std::memcpy(out.data() + kFrameHeaderSize, body.data(), body.size());
    }
    return out;
}

// Decodes from a heap block of exactly the given size, so that ASan reports any
// read past the end.
DecodeResult DecodeExact(const Bytes& bytes, std::size_t size)
{
    // A vector may own more memory than its size, which would hide a small overread, hence the
    // separate block. It is freed on return, so a result may be used for its values but must not
    // be followed into the input. The caller keeps size within bytes.size().
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(copy.get(), bytes.data(), size);
    }
    // Empty input goes in as a null pointer, so the decoder has to look at the size before it
    // touches the data.
    return DecodeFrame(size == 0 ? nullptr : copy.get(), size);
}

TEST(FrameCodec, HeaderBytesAreLittleEndianAtFixedOffsets)
{
    TagIPCMessageItem item = MakeItem(3);
    Bytes bytes = Encode(FrameKind::Request, 0x0102030405060708ull, item, {});
    // These offsets are also the ones DecoderVerdicts patches: version at 4, kind at 6, dataLen at
    // 40, and padding in the three bytes after itemFlag at 44. A layout change has to be carried
    // over to those cases as well.
    const Bytes expected = {
        0x56, 0x49, 0x50, 0x43,  // magic
        0x01, 0x00,              // version
        0x02, 0x00,              // kind: request
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // correlation id
        0x00, 0x00, 0x86, 0x00,  // dstModuleId
        0x00, 0x00, 0x96, 0x00,  // srcModuleId
        0x01, 0x00, 0x86, 0x00,  // msgId
        0x01, 0x00, 0x86, 0x00,  // syncMsgId
        0xFF, 0xFF, 0xFF, 0xFF,  // reserved
        0x98, 0xBA, 0xDC, 0xFE,  // tickCount
        0x03, 0x00, 0x00, 0x00,  // dataLen
        0x01, 0x00, 0x00, 0x00,  // itemFlag, padding
    };
    EXPECT_EQ(bytes, expected);
}

TEST(FrameCodec, EveryFieldSurvivesTheRoundTrip)
{
    struct Case {
        FrameKind kind;
        std::uint64_t id;
        std::int32_t value;  // written into every signed field
        std::uint32_t tick;
        std::uint8_t flag;
    };
    // The extremes show that ids and tick counts keep their top bit and that negative module ids
    // are not rejected. A Post with a nonzero id must also decode, since the codec does not tie
    // ids to kinds.
    const Case cases[] = {
        {FrameKind::Post, 0, -1, 0, 0},
        {FrameKind::Request, 1, INT_MIN, UINT32_MAX, 1},
        {FrameKind::Reply, UINT64_MAX, INT_MAX, 0x80000000u, 255},
        {FrameKind::Post, 0x8000000000000000ull, 0x860000, 12345, 2},
        {FrameKind::Control, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        TagIPCMessageItem item;
        item.dstModuleId = c.value;
        // Each field flips a different bit, so two swapped fields cannot pass unnoticed: 0x860000
        // gives 0x860001, 0x860002, 0x860004 and 0x860008. XOR is used because adding to INT_MAX
        // would overflow.
        item.srcModuleId = c.value ^ 1;
        item.msgId = c.value ^ 2;
        item.syncMsgId = c.value ^ 4;
        item.reserved = c.value ^ 8;
        item.tickCount = c.tick;
        // Stays at the real body length instead of taking c.value, because the decoder rejects
        // negative and oversized lengths.
        item.dataLen = 2;
        item.itemFlag = c.flag;
        Bytes bytes = Encode(c.kind, c.id, item, {0x00, 0xAB});
        DecodeResult result = DecodeExact(bytes, bytes.size());
        ASSERT_EQ(result.status, Status::Frame);
        EXPECT_EQ(result.frameSize, bytes.size());
        EXPECT_EQ(result.header.kind, c.kind);
        EXPECT_EQ(result.header.correlationId, c.id);
        EXPECT_EQ(result.header.item.dstModuleId, item.dstModuleId);
        EXPECT_EQ(result.header.item.srcModuleId, item.srcModuleId);
        EXPECT_EQ(result.header.item.msgId, item.msgId);
        EXPECT_EQ(result.header.item.syncMsgId, item.syncMsgId);
        EXPECT_EQ(result.header.item.reserved, item.reserved);
        EXPECT_EQ(result.header.item.tickCount, item.tickCount);
        EXPECT_EQ(result.header.item.dataLen, 2);
        EXPECT_EQ(result.header.item.itemFlag, c.flag);
        // Decoding sets no body pointer even when a body is present; the body is found in the
        // input, kFrameHeaderSize bytes after the frame's start.
        EXPECT_EQ(result.header.item.data, nullptr);
    }
}

// A valid request header with body length 4 (plus its body), damaged per case.
TEST(FrameCodec, DecoderVerdicts)
{
    const Bytes valid = Encode(FrameKind::Request, 7, MakeItem(4), {1, 2, 3, 4});
    // Overwrites bytes in a copy of the valid frame without growing it, so offset plus patch must
    // fit within its 52 bytes.
    auto with = [&](std::size_t offset, std::initializer_list<unsigned char> patch) {
        Bytes bytes = valid;
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return bytes;
    };
    // Changes only the length field; the four body bytes stay. That is why a length of
    // kMaxBodySize ends in NeedMore and not in a frame.
    auto withLength = [&](std::int32_t length) {
        Bytes bytes = valid;
        std::uint32_t raw = static_cast<std::uint32_t>(length);
        for (int i = 0; i < 4; ++i) {
            bytes[40 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(raw >> (8 * i));
        }
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t size;  // how much of bytes the decoder sees
        Status status;
        std::size_t needed;  // NeedMore: expected total; Frame: expected frame size
    };
    // Sizes matter as much as bytes here. A bad magic, version or kind must be refused as soon as
    // its bytes are there (sizes 1, 6 and 8), without waiting for a full header. NeedMore comes in
    // two stages: first the 48 header bytes, then 48 + 4 = 52 once dataLen is readable. A bad
    // length is refused at the header, so a reader never waits for a body of INT_MAX bytes.
    const Case cases[] = {
        {"empty", valid, 0, Status::NeedMore, kFrameHeaderSize},
        {"one byte of magic", valid, 1, Status::NeedMore, kFrameHeaderSize},
        {"header less one byte", valid, kFrameHeaderSize - 1, Status::NeedMore, kFrameHeaderSize},
        {"header only", valid, kFrameHeaderSize, Status::NeedMore, kFrameHeaderSize + 4},
        {"body less one byte", valid, valid.size() - 1, Status::NeedMore, kFrameHeaderSize + 4},
        {"whole frame", valid, valid.size(), Status::Frame, kFrameHeaderSize + 4},
        {"wrong first byte, seen alone", with(0, {'X'}), 1, Status::Malformed, 0},
        {"wrong magic", with(2, {'Q'}), valid.size(), Status::Malformed, 0},
        {"version 0", with(4, {0, 0}), 6, Status::Malformed, 0},
        {"version 2", with(4, {2, 0}), valid.size(), Status::Malformed, 0},
        {"kind 0", with(6, {0, 0}), 8, Status::Malformed, 0},
        {"kind 5", with(6, {5, 0}), valid.size(), Status::Malformed, 0},
        {"kind in high byte", with(6, {1, 1}), valid.size(), Status::Malformed, 0},
        {"negative dataLen", withLength(-1), valid.size(), Status::Malformed, 0},
        {"most negative dataLen", withLength(INT_MIN), valid.size(), Status::Malformed, 0},
        {"dataLen above the maximum", withLength(kMaxBodySize + 1), valid.size(), Status::Malformed, 0},
        {"dataLen INT_MAX", withLength(INT_MAX), kFrameHeaderSize, Status::Malformed, 0},
        {"dataLen at the maximum", withLength(kMaxBodySize), valid.size(), Status::NeedMore,
         kFrameHeaderSize + static_cast<std::size_t>(kMaxBodySize)},
        {"dataLen 0 ends at the header", withLength(0), kFrameHeaderSize, Status::Frame, kFrameHeaderSize},
        {"padding not zero", with(46, {1}), valid.size(), Status::Malformed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeResult result = DecodeExact(c.bytes, c.size);
        // A wrong verdict ends the whole test, since the size checks below would then read a field
        // that belongs to another status.
        ASSERT_EQ(result.status, c.status);
        if (c.status == Status::NeedMore) {
            EXPECT_EQ(result.needed, c.needed);
        } else if (c.status == Status::Frame) {
            EXPECT_EQ(result.frameSize, c.needed);
        }
    }
}

TEST(FrameCodec, SecondFrameInTheSameBufferIsLeftForTheNextCall)
{
    Bytes first = Encode(FrameKind::Post, 0, MakeItem(2), {9, 9});
    Bytes second = Encode(FrameKind::Reply, 5, MakeItem(0), {});
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    DecodeResult a = DecodeExact(both, both.size());
    ASSERT_EQ(a.status, Status::Frame);
    ASSERT_EQ(a.frameSize, first.size());
    // Decodes in place at offset 50 (48 + 2), so this call also covers a header that does not
    // start on an aligned address.
    DecodeResult b = DecodeFrame(both.data() + a.frameSize, both.size() - a.frameSize);
    ASSERT_EQ(b.status, Status::Frame);
    EXPECT_EQ(b.header.kind, FrameKind::Reply);
    EXPECT_EQ(b.header.correlationId, 5u);
}

TEST(FrameCodec, SendableItems)
{
    char byte = 0;
    struct Case {
        const char* name;
        std::int32_t dataLen;
        char* data;
        bool sendable;         // the body as given
        bool sendableWithZero;  // dataLen - 1 bytes at data, then a zero byte
    };
    // With AddZero, dataLen counts the added zero byte. So 0 has no room for it, 1 needs no data
    // at all, and the maximum still includes it. The maximum case points at a single char, so
    // IsSendable must judge by pointer and length without reading the body.
    const Case cases[] = {
        {"empty without data", 0, nullptr, true, false},
        {"empty with data", 0, &byte, true, false},
        {"one byte", 1, &byte, true, true},
        {"only the zero byte, null data", 1, nullptr, false, true},
        {"null data with a length", 2, nullptr, false, false},
        {"negative length", -1, &byte, false, false},
        {"at the maximum", kMaxBodySize, &byte, true, true},
        {"above the maximum", kMaxBodySize + 1, &byte, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagIPCMessageItem item;
        item.dataLen = c.dataLen;
        item.data = c.data;
        EXPECT_EQ(IsSendable(item), c.sendable);
        EXPECT_EQ(IsSendable(item, BodyEnd::AddZero), c.sendableWithZero);
    }
}

// Random bytes, and valid frames with random damage and random cuts: the
// decoder must answer consistently and never read outside what it was given.
TEST(FrameCodec, RandomizedInputNeverBreaksTheDecoder)
{
    // The fixed seed makes a failure repeatable with the same build.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> byteValue(0, 255);
    int frames = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes bytes;
        // One round in four is pure noise, which rarely gets past the magic; the others start from
        // a valid frame so that damage reaches the later checks.
        if (round % 4 == 0) {
            bytes.resize(static_cast<std::size_t>(random() % 200));
            for (auto& b : bytes) {
                b = static_cast<unsigned char>(byteValue(random));
            }
        } else {
            const auto length = static_cast<std::int32_t>(random() % 64);
            Bytes body(static_cast<std::size_t>(length), 0x5A);
            bytes = Encode(static_cast<FrameKind>(1 + random() % 3), random(), MakeItem(length), body);
            // Zero to two bytes are replaced. A replacement may repeat the old value or land in
            // the body or an id, so the frame can stay valid; the checks below therefore test
            // consistency and expect no particular verdict.
            const int flips = static_cast<int>(random() % 3);
            for (int i = 0; i < flips; ++i) {
                bytes[random() % bytes.size()] = static_cast<unsigned char>(byteValue(random));
            }
        }
        // Half of the rounds see everything, the rest a random cut.
        const std::size_t size = (bytes.empty() || random() % 2 == 0) ? bytes.size() : random() % (bytes.size() + 1);
        DecodeResult result = DecodeExact(bytes, size);
        switch (result.status) {
        case Status::Frame:
            ++frames;
            ASSERT_LE(result.frameSize, size);
            ASSERT_EQ(result.frameSize, kFrameHeaderSize + static_cast<std::size_t>(result.header.item.dataLen));
            break;
        case Status::NeedMore:
            // A needed size not above what was given would leave a reader waiting for bytes it
            // already has. The upper bound limits how much a damaged length can make it buffer.
            ASSERT_GT(result.needed, size);
            ASSERT_LE(result.needed, kFrameHeaderSize + static_cast<std::size_t>(kMaxBodySize));
            break;
        case Status::Malformed:
            break;
        }
    }
    // About 15000 rounds start valid, half of them uncut and a third of those undamaged, so
    // roughly 2500 frames are expected and 1000 leaves a wide margin.
    EXPECT_GT(frames, 1000);  // the damaged-frame rounds reached the full decode path
}

// Frames fed in random slices through a growing buffer come out whole and in order.
TEST(FrameCodec, StreamSplitAtRandomPointsYieldsEveryFrame)
{
    std::mt19937 random(7);
    Bytes stream;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 200; ++id) {
        const auto length = static_cast<std::int32_t>(random() % 300);
        Bytes frame = Encode(FrameKind::Reply, id, MakeItem(length), Bytes(static_cast<std::size_t>(length), 0x11));
        stream.insert(stream.end(), frame.begin(), frame.end());
        ids.push_back(id);
    }
    Bytes buffer;
    std::vector<std::uint64_t> seen;
    std::size_t fed = 0;
    while (fed < stream.size()) {
        // Slices of 1 to 97 bytes can end inside a header or a body, and can also complete two
        // empty-bodied frames of 48 bytes at once.
        const std::size_t slice = std::min<std::size_t>(1 + random() % 97, stream.size() - fed);
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                      stream.begin() + static_cast<std::ptrdiff_t>(fed + slice));
        fed += slice;
        // Drains until NeedMore because one slice may finish more than one frame. An emptied
        // buffer also answers NeedMore, which ends the loop.
        for (;;) {
            DecodeResult result = DecodeExact(buffer, buffer.size());
            // A cut-off valid stream is only incomplete, so Malformed at any split point is a
            // decoder error.
            ASSERT_NE(result.status, Status::Malformed);
            if (result.status == Status::NeedMore) {
                break;
            }
            seen.push_back(result.header.correlationId);
            // Moves the rest to the front, so the next decode starts on a header again.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.frameSize));
        }
    }
    EXPECT_EQ(seen, ids);
    // Leftover bytes would mean that the reported frame sizes do not add up to the stream.
    EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace VeltrosaIPC

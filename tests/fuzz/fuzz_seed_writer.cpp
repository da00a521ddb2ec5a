// Writes the checked-in seed corpus of the fuzz targets:
//   fuzz_seed_writer DIR   (DIR/frame_decoder, DIR/inbound_stream, DIR/reply_stream, DIR/ring_region)
// Stream seeds end with the cut lengths that SplitInput reads from the tail.
#include "frame.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace FuzzSupport;
using VeltrosaIPC::FrameKind;

namespace {

// These run from 0x960001 to 0x960004; the unbound-id seed posts to 0x960009, outside the four.
constexpr int kTextId = kClientModule + 1;
constexpr int kNoticeId = kClientModule + 2;
constexpr int kEchoId = kClientModule + 3;
constexpr int kSilentId = kClientModule + 4;

// The body's size becomes the item's dataLen, so header and body agree even when the body is
// empty; seeds that need a short frame cut the finished one with Prefix. A post carries
// correlation id 0, a request the caller's id.
Bytes Post(int msgId, const std::string& body)
{
    return Frame(FrameKind::Post, 0, Item(kClientModule, kPeerModule, msgId, static_cast<std::int32_t>(body.size())),
                 body);
}

Bytes Request(int msgId, std::uint64_t id, const std::string& body)
{
    return Frame(FrameKind::Request, id,
                 Item(kClientModule, kPeerModule, msgId, static_cast<std::int32_t>(body.size())), body);
}

// An answer whose correlation id the reply fuzzer fills in.
Bytes Answer(const std::string& body, bool placeholder = true)
{
    // The item names the peer as destination and the client as source, the reverse of Post and
    // Request.
    Bytes bytes =
        Frame(FrameKind::Reply, 0x1111111111111111ull,
              Item(kPeerModule, kClientModule, kPeerModule + 1, static_cast<std::int32_t>(body.size())), body);
    if (placeholder) {
        // Bytes 8 to 15 of the header hold the correlation id. Without the placeholder the fixed
        // id stays, which gives the first answer of stale-then-right an id unlike the second's.
        std::copy_n("CORRID!!", 8, bytes.begin() + 8);
    }
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// size must not exceed bytes.size(), as the end iterator is not checked.
Bytes Prefix(const Bytes& bytes, std::size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// Appends the tail that makes SplitInput cut the stream into writes of these
// lengths (1..4096); the last write takes whatever is left.
Bytes WithCuts(Bytes stream, const std::vector<std::size_t>& lengths)
{
    // The listed lengths must add up to no more than the stream, or a write would swallow bytes of
    // the tail appended here.
    std::vector<std::size_t> all = lengths;
    all.push_back(4096);
    // SplitInput reads lengths from the very end backwards, so the first write's length is pushed
    // last: {5, 40, 30} is stored as 4096, 30, 40, 5.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        // Stored less one because the reader adds the range's minimum of 1: 4096 becomes 0x0FFF,
        // pushed as FF 0F. The high byte goes last since it is read first.
        const std::size_t value = *it - 1;
        stream.push_back(static_cast<unsigned char>(value & 0xFF));
        stream.push_back(static_cast<unsigned char>(value >> 8));
    }
    return stream;
}

// Steps of the ring fuzzer's programs (ring_region_fuzzer.cpp).
namespace RingStep {
Bytes Put(std::size_t size)
{
    // Two bytes of size, low byte first, allow at most 65535: 5000 (0x1388) becomes 0, 0x88, 0x13.
    return Bytes{0, static_cast<unsigned char>(size & 0xFF), static_cast<unsigned char>(size >> 8)};
}
const Bytes kRead{1};
const Bytes kSleep{5};
Bytes Poke(std::size_t offset, const Bytes& bytes)
{
    // The count is a single byte, so one poke carries at most 255 bytes.
    Bytes step{2, static_cast<unsigned char>(offset & 0xFF), static_cast<unsigned char>(offset >> 8),
               static_cast<unsigned char>(bytes.size())};
    step.insert(step.end(), bytes.begin(), bytes.end());
    return step;
}
// The head (3) or the tail (4) moved by delta.
Bytes Nudge(unsigned char which, signed char delta)
{
    // A negative delta travels as two's complement: -8 becomes 0xF8.
    return Bytes{which, 0, static_cast<unsigned char>(delta)};
}
// A record header at the consumer's next record (6) or the producer's (7).
Bytes Header(unsigned char where, std::uint32_t length, unsigned char kind)
{
    // After the step code come the eight bytes of a record header: the length in four bytes, low
    // byte first, then the kind and three zeros. poke-kind counts on the same layout when it
    // writes at kData + 4.
    return Bytes{where,
                 static_cast<unsigned char>(length & 0xFF),
                 static_cast<unsigned char>((length >> 8) & 0xFF),
                 static_cast<unsigned char>((length >> 16) & 0xFF),
                 static_cast<unsigned char>(length >> 24),
                 kind,
                 0,
                 0,
                 0};
}
Bytes Repeat(const Bytes& steps, int times)
{
    Bytes all;
    for (int i = 0; i < times; ++i) {
        all.insert(all.end(), steps.begin(), steps.end());
    }
    return all;
}
}  // namespace RingStep

void WriteSeed(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes)
{
    std::filesystem::create_directories(dir);
    // An existing seed of this name is truncated, so a second run leaves no old bytes behind.
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seed_writer DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::string text = "a text from the service";
    // Each byte value once, built in a loop because a C string literal would end at the zero byte.
    const std::string all = [] {
        std::string bytes;
        for (int i = 0; i < 256; ++i) {
            bytes.push_back(static_cast<char>(i));
        }
        return bytes;
    }();

    // DecodeFrame gets these bytes as they are, so they carry no cut lengths.
    const std::filesystem::path frames = root / "frame_decoder";
    WriteSeed(frames, "post", Post(kTextId, text));
    WriteSeed(frames, "post-empty", Post(kNoticeId, ""));
    WriteSeed(frames, "request", Request(kEchoId, 7, "name 4242 1.0.0.6\n"));
    WriteSeed(frames, "reply", Answer(std::string(1, '\x01'), false));
    // The header announces 23 body bytes and none follow, so the decoder has to ask for 48 + 23 =
    // 71 bytes.
    WriteSeed(frames, "header-only", Prefix(Post(kTextId, text), 48));
    // The decoder has to report a frame of 51 bytes although 102 are there.
    WriteSeed(frames, "two-frames", Join({Post(kTextId, "one"), Post(kTextId, "two")}));

    const std::filesystem::path streams = root / "inbound_stream";
    WriteSeed(streams, "text", WithCuts(Post(kTextId, text), {}));
    WriteSeed(streams, "notice", WithCuts(Post(kNoticeId, ""), {}));
    WriteSeed(streams, "echo-request", WithCuts(Request(kEchoId, 1, "ping"), {}));
    WriteSeed(streams, "silent-request", WithCuts(Request(kSilentId, 2, "quiet"), {}));
    WriteSeed(streams, "unbound-id", WithCuts(Post(kClientModule + 9, "nobody"), {}));
    // The frame has 48 + 4 = 52 bytes: 51 writes of one byte each, and the closing 4096 entry
    // takes the last byte.
    WriteSeed(streams, "byte-by-byte", WithCuts(Post(kTextId, "slow"), std::vector<std::size_t>(51, 1)));
    // The first two writes end at byte 45, still inside the 48-byte header. The third reaches byte
    // 75, four bytes into the second frame, and the last brings the other 44.
    WriteSeed(streams, "cut-in-header", WithCuts(Join({Post(kTextId, text), Post(kNoticeId, "")}), {5, 40, 30}));
    // The first two cuts part header and body exactly; then a single byte of the request's header
    // travels alone.
    WriteSeed(streams, "mixed",
              WithCuts(Join({Post(kTextId, all), Request(kEchoId, 3, all), Post(kNoticeId, ""),
                             Request(kSilentId, 4, ""), Post(kTextId, text)}),
                       {48, 256, 1, 100}));
    WriteSeed(streams, "reply-kind", WithCuts(Answer("x", false), {}));
    WriteSeed(streams, "garbage-after-frame", WithCuts(Join({Post(kTextId, text), Bytes{'G', 'A', 'R', 'B'}}), {}));
    // 68 of the 71 bytes, so the stream ends with three body bytes owed.
    WriteSeed(streams, "ends-inside-body", WithCuts(Prefix(Post(kTextId, text), 48 + text.size() - 3), {}));

    const std::filesystem::path replies = root / "reply_stream";
    WriteSeed(replies, "accept", WithCuts(Answer(std::string(1, '\x01')), {}));
    WriteSeed(replies, "refuse", WithCuts(Answer(std::string(1, '\x00')), {}));
    WriteSeed(replies, "empty", WithCuts(Answer(""), {}));
    WriteSeed(replies, "long", WithCuts(Answer(all), {}));
    WriteSeed(replies, "stale-then-right", WithCuts(Join({Answer("old", false), Answer(std::string(1, '\x01'))}), {}));
    // 3 + 45 stops exactly where the header ends; two body bytes follow, then the other 21.
    WriteSeed(replies, "cut", WithCuts(Answer(text), {3, 45, 2}));
    WriteSeed(replies, "two-answers", WithCuts(Join({Answer("a"), Answer("b")}), {}));
    WriteSeed(replies, "ends-inside", WithCuts(Prefix(Answer(text), 48 + text.size() - 1), {}));
    WriteSeed(replies, "a-post-first", WithCuts(Join({Post(kTextId, "p"), Answer(std::string(1, '\x01'))}), {}));

    using namespace RingStep;
    const std::filesystem::path ring = root / "ring_region";
    const std::size_t kData = 512;  // where the records start in the region
    WriteSeed(ring, "honest", Join({Put(16), kRead, Put(0), kRead, Repeat(Join({Put(1000), kRead}), 6), kSleep}));
    WriteSeed(ring, "fragments", Repeat(Join({Put(5000), kRead, kRead}), 8));
    WriteSeed(ring, "full-then-drain", Join({Repeat(Put(1000), 5), kSleep, Repeat(kRead, 5), Put(1000), kRead}));
    WriteSeed(ring, "poke-kind", Join({Put(16), Poke(kData + 4, {9}), kRead}));
    // Overwrites the low half of the length, so a record put with 16 bytes claims 65535.
    WriteSeed(ring, "poke-length", Join({Put(16), Poke(kData, {0xFF, 0xFF}), kRead}));
    WriteSeed(ring, "head-nudged", Join({Put(16), Nudge(3, 8), kRead, kRead}));
    WriteSeed(ring, "tail-nudged", Join({Repeat(Put(1000), 3), kRead, kRead, Nudge(4, -8), Repeat(Put(1000), 3)}));
    // A 1000-byte put takes 1008 bytes with its header, so after four of them the next record
    // starts at 4032, and the poke changes the low byte of its length.
    WriteSeed(ring, "padding-poked",
              Join({Repeat(Join({Put(1000), kRead}), 4), Put(1000), Poke(kData + 4032, {8}), kRead}));
    // A record of the consumer's next that would cross the end of the data,
    // with enough written after it.
    const Bytes nearTheEnd = Join({Repeat(Join({Put(1000), kRead}), 4), Put(16), Put(1000)});
    // The new header claims 100 bytes where 16 were put.
    WriteSeed(ring, "record-across-the-end", Join({nearTheEnd, Header(6, 100, 1), kRead}));
    WriteSeed(ring, "fragment-across-the-end", Join({nearTheEnd, Header(6, 100, 2), kRead, kRead}));
    WriteSeed(ring, "padding-short", Join({nearTheEnd, Header(6, 8, 5), kRead}));
    // The forged record takes 8 header and 8 body bytes, so the head moves by 16 to take it in.
    // The first read is for the honest record, the second for the forged one.
    WriteSeed(ring, "middle-at-the-head", Join({Put(16), Header(7, 8, 3), Nudge(3, 16), kRead, kRead}));
    return 0;
}

// Writes the checked-in seed corpus of the fuzz targets:
//   fuzz_seed_writer DIR   (DIR/frame_decoder, DIR/inbound_stream, DIR/reply_stream, DIR/ring_region)
// Stream seeds end with the cut lengths that splitInput reads from the tail.
#include "frame.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace fuzzsupport;
using ipcmsg::FrameKind;

namespace {

constexpr int kTextId = kClientModule + 1;
constexpr int kNoticeId = kClientModule + 2;
constexpr int kEchoId = kClientModule + 3;
constexpr int kSilentId = kClientModule + 4;

Bytes post(int msgId, const std::string& body)
{
    return frame(FrameKind::Post, 0, item(kClientModule, kPeerModule, msgId, static_cast<std::int32_t>(body.size())),
                 body);
}

Bytes request(int msgId, std::uint64_t id, const std::string& body)
{
    return frame(FrameKind::Request, id,
                 item(kClientModule, kPeerModule, msgId, static_cast<std::int32_t>(body.size())), body);
}

// An answer whose correlation id the reply fuzzer fills in.
Bytes answer(const std::string& body, bool placeholder = true)
{
    Bytes bytes = frame(FrameKind::Reply, 0x1111111111111111ull,
                        item(kPeerModule, kClientModule, kPeerModule + 1, static_cast<std::int32_t>(body.size())), body);
    if (placeholder) {
        std::copy_n("CORRID!!", 8, bytes.begin() + 8);
    }
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes prefix(const Bytes& bytes, std::size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// Appends the tail that makes splitInput cut the stream into writes of these
// lengths (1..4096); the last write takes whatever is left.
Bytes withCuts(Bytes stream, const std::vector<std::size_t>& lengths)
{
    std::vector<std::size_t> all = lengths;
    all.push_back(4096);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const std::size_t value = *it - 1;
        stream.push_back(static_cast<unsigned char>(value & 0xFF));
        stream.push_back(static_cast<unsigned char>(value >> 8));
    }
    return stream;
}

// Steps of the ring fuzzer's programs (ring_region_fuzzer.cpp).
namespace ringstep {
Bytes put(std::size_t size)
{
    return Bytes{0, static_cast<unsigned char>(size & 0xFF), static_cast<unsigned char>(size >> 8)};
}
const Bytes read{1};
const Bytes sleep{5};
Bytes poke(std::size_t offset, const Bytes& bytes)
{
    Bytes step{2, static_cast<unsigned char>(offset & 0xFF), static_cast<unsigned char>(offset >> 8),
               static_cast<unsigned char>(bytes.size())};
    step.insert(step.end(), bytes.begin(), bytes.end());
    return step;
}
// The head (3) or the tail (4) moved by delta.
Bytes nudge(unsigned char which, signed char delta)
{
    return Bytes{which, 0, static_cast<unsigned char>(delta)};
}
// A record header at the consumer's next record (6) or the producer's (7).
Bytes header(unsigned char where, std::uint32_t length, unsigned char kind)
{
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
Bytes repeat(const Bytes& steps, int times)
{
    Bytes all;
    for (int i = 0; i < times; ++i) {
        all.insert(all.end(), steps.begin(), steps.end());
    }
    return all;
}
}  // namespace ringstep

void writeSeed(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes)
{
    std::filesystem::create_directories(dir);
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
    const std::string all = [] {
        std::string bytes;
        for (int i = 0; i < 256; ++i) {
            bytes.push_back(static_cast<char>(i));
        }
        return bytes;
    }();

    const std::filesystem::path frames = root / "frame_decoder";
    writeSeed(frames, "post", post(kTextId, text));
    writeSeed(frames, "post-empty", post(kNoticeId, ""));
    writeSeed(frames, "request", request(kEchoId, 7, "name 4242 1.0.0.6\n"));
    writeSeed(frames, "reply", answer(std::string(1, '\x01'), false));
    writeSeed(frames, "header-only", prefix(post(kTextId, text), 48));
    writeSeed(frames, "two-frames", join({post(kTextId, "one"), post(kTextId, "two")}));

    const std::filesystem::path streams = root / "inbound_stream";
    writeSeed(streams, "text", withCuts(post(kTextId, text), {}));
    writeSeed(streams, "notice", withCuts(post(kNoticeId, ""), {}));
    writeSeed(streams, "echo-request", withCuts(request(kEchoId, 1, "ping"), {}));
    writeSeed(streams, "silent-request", withCuts(request(kSilentId, 2, "quiet"), {}));
    writeSeed(streams, "unbound-id", withCuts(post(kClientModule + 9, "nobody"), {}));
    writeSeed(streams, "byte-by-byte", withCuts(post(kTextId, "slow"), std::vector<std::size_t>(51, 1)));
    writeSeed(streams, "cut-in-header", withCuts(join({post(kTextId, text), post(kNoticeId, "")}), {5, 40, 30}));
    writeSeed(streams, "mixed", withCuts(join({post(kTextId, all), request(kEchoId, 3, all), post(kNoticeId, ""),
                                               request(kSilentId, 4, ""), post(kTextId, text)}),
                                         {48, 256, 1, 100}));
    writeSeed(streams, "reply-kind", withCuts(answer("x", false), {}));
    writeSeed(streams, "garbage-after-frame", withCuts(join({post(kTextId, text), Bytes{'G', 'A', 'R', 'B'}}), {}));
    writeSeed(streams, "ends-inside-body", withCuts(prefix(post(kTextId, text), 48 + text.size() - 3), {}));

    const std::filesystem::path replies = root / "reply_stream";
    writeSeed(replies, "accept", withCuts(answer(std::string(1, '\x01')), {}));
    writeSeed(replies, "refuse", withCuts(answer(std::string(1, '\x00')), {}));
    writeSeed(replies, "empty", withCuts(answer(""), {}));
    writeSeed(replies, "long", withCuts(answer(all), {}));
    writeSeed(replies, "stale-then-right", withCuts(join({answer("old", false), answer(std::string(1, '\x01'))}), {}));
    writeSeed(replies, "cut", withCuts(answer(text), {3, 45, 2}));
    writeSeed(replies, "two-answers", withCuts(join({answer("a"), answer("b")}), {}));
    writeSeed(replies, "ends-inside", withCuts(prefix(answer(text), 48 + text.size() - 1), {}));
    writeSeed(replies, "a-post-first", withCuts(join({post(kTextId, "p"), answer(std::string(1, '\x01'))}), {}));

    using namespace ringstep;
    const std::filesystem::path ring = root / "ring_region";
    const std::size_t kData = 512;  // where the records start in the region
    writeSeed(ring, "honest", join({put(16), read, put(0), read, repeat(join({put(1000), read}), 6), sleep}));
    writeSeed(ring, "fragments", repeat(join({put(5000), read, read}), 8));
    writeSeed(ring, "full-then-drain", join({repeat(put(1000), 5), sleep, repeat(read, 5), put(1000), read}));
    writeSeed(ring, "poke-kind", join({put(16), poke(kData + 4, {9}), read}));
    writeSeed(ring, "poke-length", join({put(16), poke(kData, {0xFF, 0xFF}), read}));
    writeSeed(ring, "head-nudged", join({put(16), nudge(3, 8), read, read}));
    writeSeed(ring, "tail-nudged", join({repeat(put(1000), 3), read, read, nudge(4, -8), repeat(put(1000), 3)}));
    writeSeed(ring, "padding-poked",
              join({repeat(join({put(1000), read}), 4), put(1000), poke(kData + 4032, {8}), read}));
    // A record of the consumer's next that would cross the end of the data,
    // with enough written after it.
    const Bytes nearTheEnd = join({repeat(join({put(1000), read}), 4), put(16), put(1000)});
    writeSeed(ring, "record-across-the-end", join({nearTheEnd, header(6, 100, 1), read}));
    writeSeed(ring, "fragment-across-the-end", join({nearTheEnd, header(6, 100, 2), read, read}));
    writeSeed(ring, "padding-short", join({nearTheEnd, header(6, 8, 5), read}));
    writeSeed(ring, "middle-at-the-head", join({put(16), header(7, 8, 3), nudge(3, 16), read, read}));
    return 0;
}

// A client that drops a peer's stream (beyond its connection limit, or beyond
// its limit on buffered bytes) while that peer goes on writing. On Windows the
// read armed on a stream runs in the background, into the stream's own buffer:
// that buffer may go only once the read was cancelled and has ended, or the
// peer's next bytes land in freed memory. This program's heap poisons every
// freed receive buffer and keeps it; after each round, with the client gone,
// none of them may have changed.
//
// Under Wine a late chunk lands in some rounds only (the window is the time
// between the free and the cancel, widened here by the poisoning of a large
// buffer): each case runs enough rounds that the old order failed every run.
#include "IPCMessage.h"
#include "frame.h"
#include "poisoned_heap.h"
#include "scoped_runtime_dir.h"
#include "transport.h"
#include "write_all.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace VeltrosaIPC;

namespace {

constexpr int kModule = 0x7C0000;
constexpr int kFeed = 0x7C0001;  // posts nobody handles
constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kFrameBody = 32u << 20;  // longer than any stream lives here

struct DropCase {
    const char* name;
    std::size_t connectionLimit;
    std::size_t bufferedLimit;
    int writers;     // peers that stream one long frame, a little every millisecond
    int knockEvery;  // 0, or the milliseconds between the connections of a peer that says nothing
    int rounds;
    std::chrono::milliseconds roundTime;
};

void PrintTo(const DropCase& c, std::ostream* out)
{
    *out << c.name;
}

IoStatus WriteHeader(Stream& stream, std::size_t body)
{
    TagIPCMessageItem item;
    item.dstModuleId = kModule;
    item.srcModuleId = kModule + 0x10;
    item.msgId = kFeed;
    item.dataLen = static_cast<std::int32_t>(body);
    unsigned char header[kFrameHeaderSize];
    EncodeFrameHeader(FrameKind::Post, 0, item, header);
    const ConstBuffer part{header, sizeof header};
    return WriteAll(stream, &part, 1, Clock::now() + 10s);
}

// A writer: connects and streams one long frame, a chunk every millisecond,
// for as long as the client keeps the stream; connects again once it was
// dropped. Between its chunks the client's read waits for the next one, so
// the client drops the stream with that read armed, and the peer's next chunk
// may come while the stream is being dropped. Counts the streams cut under it.
void Write(const std::atomic<bool>& stop, std::atomic<int>& cut)
{
    const std::vector<unsigned char> chunk(kChunk, 0x5A);
    while (!stop.load()) {
        ConnectError error = ConnectError::Failed;
        StreamPtr stream = ConnectEndpoint(kModule, Clock::now() + 2s, error);
        if (!stream) {
            ::Sleep(1);
            continue;
        }
        IoStatus status = IoStatus::Ok;
        while (!stop.load() && status == IoStatus::Ok) {
            status = WriteHeader(*stream, kFrameBody);
            for (std::size_t sent = 0; sent < kFrameBody && !stop.load() && status == IoStatus::Ok; sent += kChunk) {
                const ConstBuffer part{chunk.data(), chunk.size()};
                status = WriteAll(*stream, &part, 1, Clock::now() + 10s);
                ::Sleep(1);
            }
        }
        if (status != IoStatus::Ok) {
            ++cut;
        }
    }
}

// A peer that connects every `every` ms and says nothing: beyond a connection
// limit of one, each of its connections pushes the writer out, and the
// writer's next connection pushes it out in turn.
void Knock(int every, const std::atomic<bool>& stop)
{
    while (!stop.load()) {
        ConnectError error = ConnectError::Failed;
        StreamPtr stream = ConnectEndpoint(kModule, Clock::now() + 2s, error);
        ::Sleep(static_cast<DWORD>(every));
    }
}

class InboundDrop : public ::testing::TestWithParam<DropCase> {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;  // a pipe namespace of this test's own
};

TEST_P(InboundDrop, NoFreedBufferIsWrittenByTheReadArmedIntoIt)
{
    const DropCase& c = GetParam();
    (void)TestSupport::CheckFreedBlocks();  // what came before is not ours to judge

    int overwrittenRounds = 0;
    std::string first;
    std::size_t checked = 0;
    std::size_t untracked = 0;
    int cuts = 0;
    for (int round = 0; round < c.rounds; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<int> cut{0};
        {
            IPCMessageClient client(kModule, false, false);
            client.SetInboundLimits(c.connectionLimit, c.bufferedLimit);
            client.Start();
            std::vector<std::thread> peers;
            for (int i = 0; i < c.writers; ++i) {
                peers.emplace_back([&] { Write(stop, cut); });
            }
            if (c.knockEvery != 0) {
                peers.emplace_back([&] { Knock(c.knockEvery, stop); });
            }
            std::this_thread::sleep_for(c.roundTime);
            stop = true;
            for (std::thread& peer : peers) {
                peer.join();
            }
        }
        // The client, its streams and its buffers are gone: whatever a freed
        // block holds now besides the poison was written after its free.
        const TestSupport::FreedBlocksReport report = TestSupport::CheckFreedBlocks();
        checked += report.checked;
        untracked += report.untracked;
        cuts += cut.load();
        if (report.overwritten != 0 && overwrittenRounds++ == 0) {
            first = "round " + std::to_string(round) + ": " + std::to_string(report.overwritten) +
                    " block(s), the first of " + std::to_string(report.size) + " bytes changed at " +
                    std::to_string(report.changedBytes) + " offsets in [" + std::to_string(report.firstChanged) + ", " +
                    std::to_string(report.lastChanged) + "], first value " +
                    std::to_string(static_cast<int>(report.firstByte));
        }
    }
    std::printf(
        "%s: %d of %d rounds with a freed block written to; %d streams cut under their writer; "
        "%zu freed blocks checked\n",
        c.name, overwrittenRounds, c.rounds, cuts, checked);
    EXPECT_EQ(overwrittenRounds, 0) << first;
    EXPECT_GT(cuts, 0) << "no stream was dropped under its writer: the case shows nothing";
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(untracked, 0u) << "freed blocks left unchecked";
}

INSTANTIATE_TEST_SUITE_P(Limits, InboundDrop,
                         ::testing::Values(
                             // One connection at a time: the silent peer and the writer push each other out.
                             DropCase{"ConnectionLimit", 1, 80u << 20, 1, 10, 30, 200ms},
                             // Three writers within 768 KiB: a growing one pushes out the one holding the most.
                             DropCase{"BufferedLimit", 64, 768u * 1024, 3, 0, 40, 200ms}),
                         [](const ::testing::TestParamInfo<DropCase>& param) { return std::string(param.param.name); });

}  // namespace

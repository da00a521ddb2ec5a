// Messages through the shared-memory ring between two processes, against the
// raw socket stream in the same run: a parent writes N bodies of one size as
// fast as it can, a child forked from it takes them (copied out of the ring,
// or read from the socket) and says when it has all. Each side sleeps on its
// doorbell whenever it must, as the library's threads will.
//
//   ring_bench [--quick] [--rounds R] [--capacity BYTES] [--fragment BYTES] [--size BYTES]
//
// Prints, per size and transport, the median over R interleaved rounds of
// messages per second and CPU time per message of both processes together
// (user + system, from getrusage). Not part of scripts/bench.sh.
#include "ring/byte_ring.h"
#include "ring/shared_memory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace VeltrosaIPC::Ring;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    bool quick = false;
    int rounds = 5;
    std::size_t capacity = 1 << 20;
    // Passed straight to RingProducer. The consumer is not told of it, as it sizes its buffer by
    // the whole body.
    std::size_t fragment = 0;  // the producer's largest record body; 0: its default
    std::size_t only = 0;      // one size of the cases; 0: all
};

// Counts shrink as bodies grow, to keep the runs of a comparable order: 5,000,000 bodies of 16 B
// are 80 MB, 4000 of 1 MiB about 4 GB.
struct Case {
    const char* name;
    std::size_t size;
    unsigned count;       // full run
    unsigned quickCount;  // --quick
};

const Case kCases[] = {
    {"16 B", 16, 5'000'000, 200'000},
    {"4 KiB", 4096, 1'000'000, 50'000},
    {"1 MiB", 1 << 20, 4000, 200},
};

// What one run measured.
struct Sample {
    // Wall time runs from just after the child's ready byte until its report has been read, so
    // set-up and the fork are left out.
    double messagesPerSecond;
    double cpuPerMessageUs;   // both processes
    double sleepsPerMessage;  // waits on a doorbell, both processes (ring only)
};

// What the child reports when it has every body.
struct ChildReport {
    // Crosses the control socket as raw bytes, which works because both ends are the same program
    // image, and needs the struct to stay free of pointers.
    double cpuSeconds;
    double sleeps;
};

// RUSAGE_SELF covers the calling process alone. The parent therefore cannot see the child's share
// this way, and the child has to send its own figure.
double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed apart: 1 s 700,000 us of user time and 0 s 600,000 us of
    // system time give 1 + 1.3 = 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// For the parent only: exit() flushes the rows already printed. A child leaves by _exit with a
// number that tells which step failed.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "ring_bench: %s (%s)\n", what, std::strerror(errno));
    std::exit(1);
}

// A stream socket may take only part of the data, so the loop goes on from where the last write
// ended. False means that an unknown part may already be out.
bool writeAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// End of stream before size bytes counts as failure. This is how the parent notices a dead child:
// once it has closed its own copy of the child's end, the child's exit ends the stream.
bool readAll(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The limit for waits that should end long before. It turns a lost wake-up or a dead peer into a
// failed run instead of a hang.
Deadline later()
{
    return Clock::now() + std::chrono::seconds(30);
}

// The limit of the first wait after a sleep flag is raised. When it runs out, the ring is looked
// at again before anyone waits for longer.
Deadline soon()
{
    return Clock::now() + kRecheckAfter;
}

// The child's side of a run: reports its CPU seconds from ready to done on
// the control socket, or exits non-zero.
[[noreturn]] void ringConsumer(int control, std::size_t capacity, std::size_t maxBody, unsigned count)
{
    SeamError error = SeamError::Failed;
    const PeerLink link{control};
    // Region, data bell and space bell come over one stream socket, so they must be adopted in the
    // order in which runRing hands them over.
    SharedRegion region = SharedRegion::Adopt(link, 0, RegionSize(capacity), later(), error);
    Doorbell data = Doorbell::Adopt(link, 0, later(), error);
    Doorbell space = Doorbell::Adopt(link, 0, later(), error);
    RingView view;
    if (!region || !data || !space || !RingView::Attach(region.Base(), region.size(), view)) {
        ::_exit(2);
    }
    RingConsumer consumer(view, maxBody);
    std::vector<unsigned char> out;
    out.reserve(maxBody);
    const double start = cpuSeconds();
    // Sent only once the ring is mapped and the output buffer reserved, since the parent starts
    // its clock on this byte.
    const char ready = 'r';
    if (!writeAll(control, &ready, 1)) {
        ::_exit(3);
    }
    double sleeps = 0;
    for (unsigned got = 0; got < count;) {
        const auto read = consumer.Read(out);
        // Looked at before the status, because the producer may need waking whatever this read
        // brought. Left out, a producer asleep for space could run into its time limit.
        if (read.wakeProducer) {
            space.Ring();
        }
        if (read.status == RingConsumer::Status::Body) {
            // Only the two end bytes are compared, so the check costs the same for 16 B as for 1
            // MiB.
            if (!out.empty() && (out.front() != 0x42 || out.back() != 0x42)) {
                ::_exit(7);  // not the body sent
            }
            ++got;
            continue;
        }
        if (read.status == RingConsumer::Status::Broken) {
            ::_exit(4);
        }
        // When this is false there is no sleep, and the loop goes straight back to Read.
        if (consumer.PrepareToSleep()) {
            // Counted once even if both waits below are used. The first is short; if it runs out
            // and nothing is pending, the second may last 30 seconds, and only its failure ends
            // the child.
            ++sleeps;
            // A flag set anew is trusted only kRecheckAfter later.
            if (data.Wait(soon()) != Doorbell::WaitEnd::Rung && !consumer.Pending() &&
                data.Wait(later()) != Doorbell::WaitEnd::Rung) {
                ::_exit(5);
            }
            consumer.StopSleeping();
        }
    }
    const ChildReport report{cpuSeconds() - start, sleeps};
    if (!writeAll(control, &report, sizeof report)) {
        ::_exit(6);
    }
    ::_exit(0);
}

[[noreturn]] void socketConsumer(int control, int stream, std::size_t maxBody, unsigned count)
{
    // Must hold at least one whole frame, or a body could never be completed. For 1 MiB that is
    // 1,048,580 bytes; for 16 B the 256 KiB floor applies and takes some 13,107 frames of 20
    // bytes.
    std::vector<unsigned char> buffer(std::max<std::size_t>(maxBody + 4, 256 * 1024));
    std::vector<unsigned char> out;
    out.reserve(maxBody);
    const double start = cpuSeconds();
    const char ready = 'r';
    if (!writeAll(control, &ready, 1)) {
        ::_exit(3);
    }
    // Length-prefixed bodies read in large chunks, each copied out as the
    // ring's consumer does.
    std::size_t have = 0;
    // Bytes from at up to have are read but not yet taken; at never passes have.
    std::size_t at = 0;
    for (unsigned got = 0; got < count;) {
        if (have - at >= 4) {
            std::uint32_t length = 0;
            // Copied rather than cast, as a header can start at any offset in the buffer. The byte
            // order is the machine's own on both sides.
            std::memcpy(&length, buffer.data() + at, 4);
            if (have - at >= 4 + length) {
                out.assign(buffer.data() + at + 4, buffer.data() + at + 4 + length);
                at += 4 + length;
                ++got;
                continue;
            }
        }
        // Moves the incomplete frame to the front. With 20-byte frames, have = 50 and at = 40, the
        // last 10 bytes move and have becomes 10. What is left is shorter than one frame, so the
        // read below always has room.
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
        at = 0;
        const ssize_t n = ::read(stream, buffer.data() + have, buffer.size() - have);
        if (n <= 0) {
            ::_exit(4);
        }
        have += static_cast<std::size_t>(n);
    }
    const ChildReport report{cpuSeconds() - start, 0};
    if (!writeAll(control, &report, sizeof report)) {
        ::_exit(6);
    }
    ::_exit(0);
}

// Waits for the child's ready byte; false when it failed first.
bool awaitReady(int control)
{
    char ready = 0;
    return readAll(control, &ready, 1) && ready == 'r';
}

// Ends a run for both transports. The report is read before waitpid, so that the child's exit is
// not part of the wall time, and a missing report or a non-zero status ends the whole benchmark.
Sample finish(int control, pid_t child, Clock::time_point start, double parentStart, unsigned count,
              double parentSleeps)
{
    ChildReport report{};
    const bool reported = readAll(control, &report, sizeof report);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double parentCpu = cpuSeconds() - parentStart;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ring_bench: the child failed (status %d)\n", status);
        std::exit(1);
    }
    // CPU seconds of both sides are added first: 0.6 s here and 0.4 s in the child over 1,000,000
    // messages make 1 us each.
    return Sample{count / wall, (parentCpu + report.cpuSeconds) / count * 1e6, (parentSleeps + report.sleeps) / count};
}

Sample runRing(const Options& options, const Case& c, unsigned count)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        die("socketpair");
    }
    // Worked out before the fork, so that the producer and the consumer are built with the same
    // limit.
    const std::size_t maxBody = std::max<std::size_t>(c.size, 16);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // Does not come back, so everything below runs in the parent only. As the child ends by
        // _exit, output still buffered at the fork is not printed twice.
        ringConsumer(ends[1], options.capacity, maxBody, count);
    }
    ::close(ends[1]);
    SeamError error = SeamError::Failed;
    SharedRegion region = SharedRegion::Create(RegionSize(options.capacity), error);
    // The producer rings data when there is something to read; the consumer rings space when there
    // is room again.
    Doorbell data = Doorbell::Create(error);
    Doorbell space = Doorbell::Create(error);
    RingView view;
    Token token = 0;
    const PeerLink link{ends[0]};
    if (!region || !data || !space || !RingView::Format(region.Base(), region.size(), options.capacity, view) ||
        !region.HandTo(link, token, later(), error) || !data.HandTo(link, token, later(), error) ||
        !space.HandTo(link, token, later(), error) || !awaitReady(ends[0])) {
        die("ring setup");
    }
    RingProducer producer(view, maxBody, options.fragment);
    const std::vector<unsigned char> body(c.size, 0x42);
    double waits = 0;
    const double parentStart = cpuSeconds();
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        // Lives outside the retry loop, so that the progress Put notes here carries over to its
        // next call for the same body.
        std::size_t done = 0;
        // True while the next wait is the first on a newly raised flag, and so has to be the short
        // one.
        bool freshFlag = true;
        for (;;) {
            const auto put = producer.Put(body.data(), body.size(), done);
            // Handled before the status: if a Put that ends Full left the consumer asleep, both
            // sides would wait for each other.
            if (put.wakeConsumer) {
                data.Ring();
            }
            if (put.status == RingProducer::Status::Done) {
                break;
            }
            if (put.status != RingProducer::Status::Full) {
                die("ring broken");
            }
            // No wait is needed after all, so Put is tried again at once and a later wait starts
            // with the short limit.
            if (!producer.PrepareToWait()) {
                freshFlag = true;
                continue;
            }
            ++waits;
            // A short wait that runs out clears freshFlag and Put is tried again. If the ring is
            // still full, the next wait is the long one; a ring of the bell makes the flag fresh
            // again, while running out ends the benchmark.
            if (freshFlag) {
                freshFlag = space.Wait(soon()) == Doorbell::WaitEnd::Rung;  // ran out: the flag stands
            } else if (space.Wait(later()) != Doorbell::WaitEnd::Rung) {
                die("a wait for space ended by its limit");
            } else {
                freshFlag = true;
            }
        }
        // Reached once per message, after its last Put, and also when that message never had to
        // wait.
        producer.StopWaiting();
    }
    const Sample sample = finish(ends[0], child, start, parentStart, count, waits);
    ::close(ends[0]);
    return sample;
}

Sample runSocket(const Case& c, unsigned count)
{
    // The report gets a socket of its own, so that it cannot mix with the message stream.
    int control[2];
    int stream[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0) {
        die("socketpair");
    }
    const std::size_t maxBody = std::max<std::size_t>(c.size, 16);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(control[0]);
        ::close(stream[0]);
        socketConsumer(control[1], stream[1], maxBody, count);
    }
    ::close(control[1]);
    ::close(stream[1]);
    if (!awaitReady(control[0])) {
        die("socket setup");
    }
    // One write per message, header and body gathered, as a post goes out today.
    std::vector<unsigned char> frame(4 + c.size, 0x42);
    const auto length = static_cast<std::uint32_t>(c.size);
    // The length replaces the first four filler bytes and does not count itself: a 16-byte body
    // makes a 20-byte frame that says 16.
    std::memcpy(frame.data(), &length, 4);
    const double parentStart = cpuSeconds();
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        // Blocks while the socket's buffer is full, which is all that holds the writer back here.
        if (!writeAll(stream[0], frame.data(), frame.size())) {
            die("socket write");
        }
    }
    const Sample sample = finish(control[0], child, start, parentStart, count, 0);
    ::close(control[0]);
    ::close(stream[0]);
    return sample;
}

// Each field is sorted by itself, so one result may combine values of different rounds. Needs at
// least one sample.
Sample median(std::vector<Sample> samples)
{
    auto middle = [&](auto field) {
        std::vector<double> values;
        for (const Sample& s : samples) {
            values.push_back(s.*field);
        }
        std::sort(values.begin(), values.end());
        // Of 5 values this takes index 2, the middle one; of 4 also index 2, the upper of the two
        // in the middle.
        return values[values.size() / 2];
    };
    return Sample{middle(&Sample::messagesPerSecond), middle(&Sample::cpuPerMessageUs),
                  middle(&Sample::sleepsPerMessage)};
}

// Picks the unit by size: 1,234,567 becomes "1.23 M/s" and 45,678 becomes "45.7 k/s".
std::string rate(double perSecond)
{
    char text[32];
    if (perSecond >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f M/s", perSecond / 1e6);
    } else if (perSecond >= 1e3) {
        std::snprintf(text, sizeof text, "%.1f k/s", perSecond / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f /s", perSecond);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            // Text that is no number reads as 0 and becomes 1, so that median never gets an empty
            // list.
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--size" && i + 1 < argc) {
            options.only = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        } else if (arg == "--fragment" && i + 1 < argc) {
            options.fragment = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        } else if (arg == "--capacity" && i + 1 < argc) {
            options.capacity = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        } else {
            // An option given last without its value lands here as well.
            std::fprintf(
                stderr,
                "usage: ring_bench [--quick] [--rounds R] [--capacity BYTES] [--fragment BYTES] [--size BYTES]\n");
            return 2;
        }
    }
    if (!ValidCapacity(options.capacity)) {
        std::fprintf(stderr, "ring_bench: the capacity must be a power of two of 4 KiB to 1 GiB\n");
        return 2;
    }
    std::printf("ring of %zu KiB, median of %d interleaved rounds; CPU per message: both processes\n",
                options.capacity / 1024, options.rounds);
    std::printf("%-7s %14s %12s %11s %14s %12s %8s\n", "size", "ring", "ring CPU", "sleeps/msg", "socket", "socket CPU",
                "ratio");
    for (const Case& c : kCases) {
        // A size that matches no case leaves just the heading.
        if (options.only != 0 && c.size != options.only) {
            continue;
        }
        const unsigned count = options.quick ? c.quickCount : c.count;
        std::vector<Sample> ring;
        std::vector<Sample> socket;
        // The transports take turns, so that a slow drift of the machine's load or clock touches
        // both alike.
        for (int round = 0; round < options.rounds; ++round) {
            ring.push_back(runRing(options, c, count));
            socket.push_back(runSocket(c, count));
        }
        const Sample r = median(ring);
        const Sample s = median(socket);
        // The ratio is ring over socket: above 1 the ring carried more messages per second.
        std::printf("%-7s %14s %9.3f us %11.4f %14s %9.3f us %7.1fx\n", c.name, rate(r.messagesPerSecond).c_str(),
                    r.cpuPerMessageUs, r.sleepsPerMessage, rate(s.messagesPerSecond).c_str(), s.cpuPerMessageUs,
                    r.messagesPerSecond / s.messagesPerSecond);
        std::fflush(stdout);
    }
    return 0;
}

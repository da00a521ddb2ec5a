// Raw: Unix stream sockets carrying the same frames as ours, with nothing of
// the library around them.
#include "cases.h"

#include "clock.h"
#include "fan_in.h"
#include "frames.h"
#include "pacing.h"
#include "processes.h"
#include "stream_meter.h"
#include "unix_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {
namespace {

// Answers every connect-sized request on fd with a one-byte answer.
void echoAnswers(int fd)
{
    const FrameHeader answer(kAnswerBody, 3);
    const char body[kAnswerBody] = {1};
    FrameReader reader;
    // The send comes first in the && so that a frame is answered even after an earlier failure,
    // while alive, once false, stays false. The loop therefore ends on a failed answer as well as
    // on a failed read.
    bool alive = true;
    while (alive && reader.readFrame(fd, [&](const char*, std::size_t) {
        alive = sendFrame(fd, answer, body, sizeof body) && alive;
    })) {
    }
}

// One connect-sized request and its answer.
class RoundTrip {
public:
    // Header and body are built once here, so a timed call only sends and reads. The descriptor is
    // borrowed: the caller opens it, closes it and must keep it open while the object is in use.
    explicit RoundTrip(int fd) : fd_(fd), request_(kConnectBody, 2), body_(kConnectBody, 'c') {}
    bool operator()()
    {
        bool answered = false;
        // A failed send skips the read, which would otherwise wait for an answer to a request that
        // never went out. A read counts only if it also handed over a frame, which is what
        // answered records.
        return sendFrame(fd_, request_, body_.data(), body_.size()) &&
               reader_.readFrame(fd_, [&](const char*, std::size_t) { answered = true; }) && answered;
    }

private:
    int fd_;
    FrameHeader request_;
    std::vector<char> body_;
    // Kept across calls rather than made per round trip, so one reader sees the whole stream of
    // this descriptor.
    FrameReader reader_{4096};
};

// Serves every connection of listener on one epoll loop, handling each
// stream's frames as soon as they are read; onFrame(fd, body, size).
void serveConnections(int listener, int connections,
                      const std::function<void(int fd, const char* body, std::size_t size)>& onFrame)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<FrameReader>> readers;
    // Accepts the full number of connections before any stream is read; early clients wait with
    // their first frames in the socket buffers until the last one has connected.
    for (int i = 0; i < connections; ++i) {
        // Non-blocking, so that a read with nothing left returns EAGAIN and one quiet stream
        // cannot hold up the others on this single thread.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        // The table is indexed by descriptor number, not by order of arrival: descriptor 7 grows
        // it to 8 entries, and numbers that belong to other files stay null. The event loop looks
        // up only descriptors it registered.
        if (static_cast<std::size_t>(fd) >= readers.size()) {
            readers.resize(static_cast<std::size_t>(fd) + 1);
        }
        readers[static_cast<std::size_t>(fd)].reset(new FrameReader(64 * 1024));
        epoll_event event{};
        // Level-triggered, since EPOLLET is not set: whatever one readSome leaves in the socket is
        // reported again by the next epoll_wait, so a single read for each event loses nothing.
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    epoll_event events[64];
    int open = connections;
    while (open > 0) {
        // On an error such as an interrupting signal ready is -1, the for loop runs zero times and
        // the wait is simply repeated.
        const int ready = ::epoll_wait(epoll, events, 64, -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            const long n = readers[static_cast<std::size_t>(fd)]->readSome(
                fd, [&](const char* body, std::size_t size) { onFrame(fd, body, size); });
            // Zero is the end of the stream. A negative count closes the connection too, unless
            // errno says that there was nothing to read or that a signal came in between, in which
            // case the stream stays registered.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                // Only closed streams lower the count, so the function returns once each accepted
                // client has closed its end and its frames have been handed out.
                --open;
            }
        }
    }
    ::close(epoll);
}

}  // namespace

// Times request and answer over a connected pair, so no connect or accept is part of the figure. A
// negative mean from meanMicros is reported as a lost peer.
Measurement rawHandshake(const Settings& settings)
{
    SocketPair pair;
    Child peer([&] {
        echoAnswers(pair.theirs);
        return 0;
    });
    RoundTrip roundTrip(pair.mine);
    const double us = meanMicros(settings, [&] { return roundTrip(); });
    return us < 0 ? failed("peer gone") : Measurement{{us}, {}};
}

// Two pairs are used: data carries only frames, while the arrival count is served on control by a
// second thread in the peer, so asking for it does not disturb the frame stream.
Measurement rawStream(const Settings& settings, std::size_t textBytes, bool batched)
{
    SocketPair data;
    SocketPair control;
    Child peer([&] {
        ArrivalCounter counter;
        const ControlThread serving(counter, control.theirs);
        FrameReader reader;
        std::uint64_t frames = 0;
        // Frames are summed locally and added to the shared counter once per read. A read that
        // completes 3 frames causes one add(3), which keeps the counter's cost small when frames
        // are short.
        const auto count = [&frames](const char*, std::size_t) { ++frames; };
        while (reader.readSome(data.theirs, count) > 0) {
            counter.add(frames);
            frames = 0;
        }
        return 0;
    });
    const std::size_t body = postBody(textBytes);
    StreamRate rate;
    if (batched) {
        // As many whole frames as fit in 64 KiB, in one write.
        const std::size_t frames = std::max<std::size_t>(1, 64 * 1024 / (kHeaderBytes + body));
        // With the 48-byte header and a body of 208 bytes a frame takes 256, so 65536 / 256 = 256
        // frames go out per call. A frame larger than 64 KiB would divide to 0, and the max keeps
        // it at one.
        std::vector<char> batch;
        for (std::size_t i = 0; i < frames; ++i) {
            appendFrame(batch, body);
        }
        // One call sends the whole batch, so the number of frames in it is passed along; the
        // unbatched branch passes 1.
        rate = measureStream([&] { return sendAll(data.mine, batch.data(), batch.size()); }, frames, control.mine,
                             settings.seconds);
    } else {
        const FrameHeader header(body);
        const std::vector<char> bytes(body, 'x');
        rate = measureStream([&] { return sendFrame(data.mine, header, bytes.data(), bytes.size()); }, 1, control.mine,
                             settings.seconds);
    }
    return streamMeasurement(rate, "frames lost");
}

// Measures one way only: the peer stamps a frame just before sending and this side subtracts the
// stamp on arrival. The acknowledgement keeps a single frame in flight, so no sample includes
// waiting behind another frame.
Measurement rawLatency(const Settings& settings)
{
    SocketPair pair;
    Child peer([&] {
        // Sends a stamped frame, waits for the acknowledgement, again.
        const FrameHeader header(16);
        char body[16] = {};
        FrameReader reader(4096);
        for (;;) {
            stampBody(body, nowNs());
            if (!sendFrame(pair.theirs, header, body, sizeof body) ||
                !reader.readFrame(pair.theirs, [](const char*, std::size_t) {})) {
                return 0;
            }
        }
    });
    // A tenth more samples are taken and dropped from the front. For 1000 samples warmUp is 100,
    // the loop collects 1100 and the percentiles see the last 1000; below 10 samples the division
    // gives no warm-up.
    const std::size_t warmUp = static_cast<std::size_t>(settings.latencySamples) / 10;
    std::vector<double> seconds;
    const FrameHeader ack(2);
    const char ackBody[2] = {'n', 0};
    FrameReader reader(4096);
    while (seconds.size() < warmUp + static_cast<std::size_t>(settings.latencySamples)) {
        double sample = -1;
        if (!reader.readFrame(pair.mine, [&](const char* body, std::size_t) {
                // The clock is read inside the callback, before the sample is stored and the
                // acknowledgement sent, so neither is in the figure. A difference of 5000 ns
                // becomes 0.000005 s.
                sample = static_cast<double>(nowNs() - bodyStamp(body)) / 1e9;
            })) {
            return failed("peer gone");
        }
        seconds.push_back(sample);
        if (!sendFrame(pair.mine, ack, ackBody, sizeof ackBody)) {
            return failed("peer gone");
        }
    }
    return percentiles(std::vector<double>(seconds.begin() + static_cast<std::ptrdiff_t>(warmUp), seconds.end()), 1e6);
}

// Unlike rawLatency there is no acknowledgement: the sender follows its own schedule, so a frame
// that waits for a late reader shows that wait in its sample.
Measurement rawPaced(const Settings& settings)
{
    SocketPair pair;
    Child peer([&] {
        const FrameHeader header(16);
        char body[16] = {};
        sendPaced(settings, [&] {
            stampBody(body, nowNs());
            return sendFrame(pair.theirs, header, body, sizeof body);
        });
        return 0;  // a socket keeps what was written after its writer ends
    });
    std::vector<double> seconds;
    FrameReader reader(4096);
    while (seconds.size() < pacedCount(settings)) {
        if (!reader.readFrame(pair.mine, [&](const char* body, std::size_t) {
                // Stored from within the callback, so a sample exists only for a frame that really
                // arrived; the loop goes on until pacedCount of them are there.
                seconds.push_back(static_cast<double>(nowNs() - bodyStamp(body)) / 1e9);
            })) {
            return failed("peer gone");
        }
    }
    return pacedPercentiles(settings, seconds);
}

Measurement rawCycle(const Settings& settings)
{
    TempDir dir;
    const std::string peerPath = dir.path() + "/peer";
    // Listening starts before the peer does, so the first timed connect already finds the socket
    // and no ready signal is needed.
    const int peerListener = listenAt(peerPath);
    Child peer([&] {
        // Takes each connection's disconnect frame.
        for (;;) {
            const int fd = ::accept4(peerListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return 0;
            }
            // A new reader for each connection, so nothing left from one stream can be taken for
            // the start of the next.
            FrameReader reader(4096);
            reader.readFrame(fd, [](const char*, std::size_t) {});
            ::close(fd);
        }
    });
    ::close(peerListener);
    const std::string ownPath = dir.path() + "/own";
    const FrameHeader header(kDisconnectBody);
    const std::vector<char> body(kDisconnectBody, 'd');
    // Our own endpoint with a thread waiting on it, one connection and one
    // frame to the peer, then everything closed, as a client's lifetime.
    const double us = meanMicros(settings, [&] {
        // The same path is bound in every run. The unlink at the end of the previous run has freed
        // the name; without it the next bind would find the path taken.
        const int listener = listenAt(ownPath);
        const int wake = ::eventfd(0, EFD_CLOEXEC);
        // Nobody connects to ownPath, so the poll without timeout ends through the eventfd. Both
        // descriptors are captured by value.
        std::thread waiter([listener, wake] {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            ::poll(fds, 2, -1);
        });
        const int fd = connectTo(peerPath);
        // A failed connect only makes sent false; the thread and the endpoint are still taken down
        // below before the failure is returned.
        const bool sent = fd >= 0 && sendFrame(fd, header, body.data(), body.size());
        if (fd >= 0) {
            ::close(fd);
        }
        // An eventfd takes writes of eight bytes that add to its counter; a counter above zero
        // makes it readable and wakes the poll.
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        // Must come before the two closes, because the thread may still be polling these
        // descriptors.
        waiter.join();
        ::close(wake);
        ::close(listener);
        ::unlink(ownPath.c_str());
        return sent;
    });
    return us < 0 ? failed("peer gone") : Measurement{{us}, {}};
}

Measurement rawFanInPosts(const Settings& settings)
{
    TempDir dir;
    const std::string path = dir.path() + "/receiver";
    const int listener = listenAt(path);
    const auto perHost = static_cast<std::size_t>(settings.fanPosts);
    const std::size_t body = postBody(256);
    // Each host connects and sends its first frame before it reports ready, so connection setup
    // falls outside the measured time. The connects succeed before anyone accepts, as the
    // listener's backlog holds them.
    HostGroup hosts(settings.hosts, [&](HostGroup& group, int) {
        const int fd = connectTo(path);
        if (fd < 0) {
            return 1;
        }
        const FrameHeader header(body);
        std::vector<char> bytes(body, 'z');
        // A first frame unstamped, as the other implementations send one.
        stampBody(bytes.data(), 0);
        if (!sendFrame(fd, header, bytes.data(), bytes.size())) {
            return 1;
        }
        group.ready();
        group.waitGo();
        for (std::size_t i = 0; i < perHost; ++i) {
            stampBody(bytes.data(), nowNs());
            if (!sendFrame(fd, header, bytes.data(), bytes.size())) {
                return 1;
            }
        }
        ::close(fd);
        return 0;
    });
    // Only stamped frames are expected here: 4 hosts with 1000 posts each give 4000 arrivals,
    // although 4004 frames cross the sockets.
    FanInArrivals arrivals(perHost * static_cast<std::size_t>(settings.hosts));
    if (!hosts.start()) {
        return failed("hosts did not start");
    }
    serveConnections(listener, settings.hosts, [&](int, const char* bytes, std::size_t) {
        const std::int64_t stamp = bodyStamp(bytes);
        // Zero marks the first frame of a host, which must not count as an arrival.
        if (stamp != 0) {
            arrivals.add(stamp, nowNs());
        }
    });
    // Joined only after the streams have been read to their end. Waiting for the hosts first could
    // hang, since a host blocks in its send once the socket buffer is full.
    if (!hosts.join() || !arrivals.complete()) {
        return failed("frames lost or a host failed");
    }
    return arrivals.result();
}

Measurement rawFanInHandshakes(const Settings& settings)
{
    TempDir dir;
    const std::string path = dir.path() + "/receiver";
    const int listener = listenAt(path);
    const auto perHost = static_cast<std::size_t>(settings.fanHandshakes);
    SharedDoubles seconds(perHost * static_cast<std::size_t>(settings.hosts));
    HostGroup hosts(settings.hosts, [&](HostGroup& group, int index) {
        const int fd = connectTo(path);
        if (fd < 0) {
            return 1;
        }
        RoundTrip roundTrip(fd);
        // An untimed round trip first: its answer shows that the connection has been accepted and
        // is being served before the host takes part in the timing.
        if (!roundTrip()) {
            return 1;
        }
        // Each host writes to its own stretch, so no locking is needed: with 500 handshakes per
        // host, index 2 fills entries 1000 to 1499.
        double* mine = seconds.data() + static_cast<std::size_t>(index) * perHost;
        if (!timeCallsAfterGo(group, mine, perHost, roundTrip)) {
            return 1;
        }
        ::close(fd);
        return 0;
    });
    // Serving needs a thread of its own that runs before hosts.start(), because the hosts wait for
    // a first answer before they can be ready.
    std::thread server([&] {
        const FrameHeader answer(kAnswerBody, 3);
        const char body[kAnswerBody] = {1};
        serveConnections(listener, settings.hosts, [&](int fd, const char*, std::size_t) {
            // A blocking write on a non-blocking socket: the answer is tiny, the buffer empty.
            sendFrame(fd, answer, body, sizeof body);
        });
    });
    const bool passed = hosts.start() && hosts.join();
    ::shutdown(listener, SHUT_RDWR);
    // If a host failed before connecting, the server would still sit in accept4. The shutdown
    // above makes that accept fail, so this join can return.
    server.join();
    if (!passed) {
        return failed("a host failed");
    }
    return percentiles(seconds.copy(), 1e6);
}

}  // namespace bench

// ZeroMQ over ipc:// endpoints in a private directory: REQ/REP for round
// trips, PUSH/PULL for one-way streams. Every message carries the same bytes
// as our frame (48-byte header and body) as one ZeroMQ message.
#include "cases.h"

#include "clock.h"
#include "fan_in.h"
#include "frames.h"
#include "pacing.h"
#include "processes.h"
#include "stream_meter.h"

#include <zmq.h>

#include <cstring>
#include <thread>
#include <vector>

namespace bench {
namespace {

// A context with one socket; the process's runner exits with _exit, so a
// socket left to a detached thread is simply not closed.
class ZmqSocket {
public:
    explicit ZmqSocket(int type) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, type)) {}
    ~ZmqSocket()
    {
        // After abandon() the context is left alone too: zmq_ctx_term waits for open sockets and
        // would never return while one remains. That is also why the close comes first.
        if (socket_ != nullptr) {
            zmq_close(socket_);
            zmq_ctx_term(context_);
        }
    }
    // A copy would close the same socket and end the same context a second time.
    ZmqSocket(const ZmqSocket&) = delete;
    ZmqSocket& operator=(const ZmqSocket&) = delete;

    bool bind(const std::string& endpoint) { return zmq_bind(socket_, endpoint.c_str()) == 0; }
    // Only starts the connection; ZeroMQ completes it in the background. True therefore means that
    // the endpoint was accepted, not that a peer is there.
    bool connect(const std::string& endpoint) { return zmq_connect(socket_, endpoint.c_str()) == 0; }
    // zmq_send returns the number of bytes taken, or -1. Success means that the message is queued
    // in the library, not that it has arrived; without flags the call blocks while the queue is
    // full.
    bool send(const char* data, std::size_t size) { return zmq_send(socket_, data, size, 0) == static_cast<int>(size); }
    // Receives one message of any size; its body goes to onMessage.
    bool receive(const std::function<void(const char*, std::size_t)>& onMessage = {})
    {
        zmq_msg_t message;
        zmq_msg_init(&message);
        const bool received = zmq_msg_recv(&message, socket_, 0) >= 0;
        // Without a callback the message is taken and dropped, which is enough for
        // acknowledgements. The data belongs to the message, so onMessage must not keep the
        // pointer beyond its return.
        if (received && onMessage) {
            onMessage(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
        }
        // Runs after a failed receive as well, since an initialised message has to be closed
        // either way.
        zmq_msg_close(&message);
        return received;
    }
    // Leaves the socket open at destruction (used by a detached thread).
    void abandon() { socket_ = nullptr; }

private:
    // Declared before socket_ because members are initialised in this order and the socket is
    // created from the context.
    void* context_;
    void* socket_;
};

std::vector<char> frameBytes(std::size_t body, char fill)
{
    const FrameHeader header(body);
    std::vector<char> bytes(header.bytes, header.bytes + kHeaderBytes);
    // Appends the body behind the header, so a body of 2 bytes gives a message of 50. Code that
    // stamps or reads a body must skip the first kHeaderBytes.
    bytes.resize(kHeaderBytes + body, fill);
    return bytes;
}

std::string endpoint(const TempDir& dir, const char* name)
{
    return "ipc://" + dir.path() + "/" + name;
}

// Answers every request with our one-byte answer's frame.
void answerRequests(ZmqSocket& reply)
{
    const std::vector<char> answer = frameBytes(kAnswerBody, 1);
    // A REP socket must receive and send in turn, and the && keeps to that: no send follows a
    // failed receive, and the first failure ends the loop.
    while (reply.receive() && reply.send(answer.data(), answer.size())) {
    }
}

}  // namespace

Measurement zmqHandshake(const Settings& settings)
{
    TempDir dir;
    const std::string address = endpoint(dir, "rep");
    ReadyPipe ready;
    Child peer([&] {
        ZmqSocket reply(ZMQ_REP);
        if (!reply.bind(address)) {
            return 1;
        }
        // Signalled only after the bind has succeeded; a peer that cannot bind returns without it,
        // and the waiting side reports that it did not start.
        ready.signal();
        answerRequests(reply);
        return 0;
    });
    if (!ready.await(1)) {
        return failed("peer did not start");
    }
    ZmqSocket request(ZMQ_REQ);
    const std::vector<char> bytes = frameBytes(kConnectBody, 'c');
    if (!request.connect(address)) {
        return failed("zmq_connect failed");
    }
    // A REQ socket may not send again before it has received the answer, so both belong to one
    // timed call. The connection is reused, and its setup is not repeated for each round trip.
    const double us = meanMicros(settings, [&] { return request.send(bytes.data(), bytes.size()) && request.receive(); });
    return us < 0 ? failed("round trip failed") : Measurement{{us}, {}};
}

Measurement zmqStream(const Settings& settings, std::size_t textBytes)
{
    TempDir dir;
    const std::string address = endpoint(dir, "pull");
    SocketPair control;
    ReadyPipe ready;
    Child peer([&] {
        ZmqSocket pull(ZMQ_PULL);
        if (!pull.bind(address)) {
            return 1;
        }
        ArrivalCounter counter;
        // Serves the count from a second thread while the loop below adds to it, so it can be read
        // while messages keep flowing.
        const ControlThread serving(counter, control.theirs);
        ready.signal();
        while (pull.receive()) {
            counter.add(1);
        }
        return 0;
    });
    if (!ready.await(1)) {
        return failed("peer did not start");
    }
    ZmqSocket push(ZMQ_PUSH);
    if (!push.connect(address)) {
        return failed("zmq_connect failed");
    }
    const std::vector<char> bytes = frameBytes(postBody(textBytes), 'x');
    // Since a send returns once the message is queued, the sender's own count would run ahead of
    // the delivery; the arrivals counted in the peer are available through control.
    const StreamRate rate = measureStream([&] { return push.send(bytes.data(), bytes.size()); }, 1, control.mine,
                                      settings.seconds);
    return streamMeasurement(rate, "messages lost");
}

// The child requests and this process replies, so the samples are taken here. REQ and REP
// alternate strictly, which leaves one message under way at a time and no queueing in the samples.
Measurement zmqLatency(const Settings& settings)
{
    TempDir dir;
    const std::string address = endpoint(dir, "rep");
    Gate bound;
    Child peer([&] {
        // Sends a stamped request, waits for its acknowledgement, again.
        bound.wait();
        // Made in the child and not before it starts: a context has threads of its own that a new
        // process does not inherit, so each process needs its own context.
        ZmqSocket request(ZMQ_REQ);
        if (!request.connect(address)) {
            return 1;
        }
        std::vector<char> bytes = frameBytes(16, 0);
        for (;;) {
            stampBody(bytes.data() + kHeaderBytes, nowNs());
            if (!request.send(bytes.data(), bytes.size()) || !request.receive()) {
                return 0;
            }
        }
    });
    ZmqSocket reply(ZMQ_REP);
    if (!reply.bind(address)) {
        return failed("zmq_bind failed");
    }
    // Opened after the bind, so the child connects to an endpoint that exists.
    bound.open();
    // An extra tenth goes first and is cut off below: 500 samples mean 50 for warm-up and 550 in
    // total.
    const std::size_t warmUp = static_cast<std::size_t>(settings.latencySamples) / 10;
    std::vector<double> seconds;
    const std::vector<char> ack = frameBytes(2, 'n');
    while (seconds.size() < warmUp + static_cast<std::size_t>(settings.latencySamples)) {
        double sample = -1;
        if (!reply.receive([&](const char* data, std::size_t size) {
                // The stamp is the first 8 bytes of the body, so a message must have 48 + 8 = 56
                // bytes to hold one; otherwise the sample stays -1.
                if (size >= kHeaderBytes + 8) {
                    sample = static_cast<double>(nowNs() - bodyStamp(data + kHeaderBytes)) / 1e9;
                }
            }) ||
            !reply.send(ack.data(), ack.size())) {
            return failed("peer gone");
        }
        seconds.push_back(sample);
    }
    reply.abandon();  // the peer is killed, not told
    return percentiles(std::vector<double>(seconds.begin() + static_cast<std::ptrdiff_t>(warmUp), seconds.end()), 1e6);
}

Measurement zmqPaced(const Settings& settings)
{
    TempDir dir;
    const std::string address = endpoint(dir, "pull");
    Gate bound;
    Child peer([&] {
        // Waits for the bind on the other side, so that the first paced messages do not include
        // the time spent waiting for an endpoint to appear.
        bound.wait();
        ZmqSocket push(ZMQ_PUSH);
        if (!push.connect(address)) {
            return 1;
        }
        std::vector<char> bytes = frameBytes(16, 0);
        if (!sendPaced(settings, [&] {
                // Stamped at the moment of sending, so time the message spends in the queues of
                // either side is part of its latency.
                stampBody(bytes.data() + kHeaderBytes, nowNs());
                return push.send(bytes.data(), bytes.size());
            })) {
            return 1;
        }
        return 0;  // the context's end waits until every message is out
    });
    ZmqSocket pull(ZMQ_PULL);
    if (!pull.bind(address)) {
        return failed("zmq_bind failed");
    }
    bound.open();
    std::vector<double> seconds;
    // One receive gives one message and one sample, so the loop ends with exactly pacedCount of
    // them.
    while (seconds.size() < pacedCount(settings)) {
        double sample = -1;
        if (!pull.receive([&](const char* data, std::size_t size) {
                if (size >= kHeaderBytes + 8) {
                    sample = static_cast<double>(nowNs() - bodyStamp(data + kHeaderBytes)) / 1e9;
                }
            })) {
            return failed("receive failed");
        }
        seconds.push_back(sample);
    }
    return pacedPercentiles(settings, seconds);
}

Measurement zmqCycle(const Settings& settings)
{
    TempDir dir;
    const std::string peerAddress = endpoint(dir, "peer");
    const std::string ownAddress = endpoint(dir, "own");
    ReadyPipe ready;
    Child peer([&] {
        ZmqSocket pull(ZMQ_PULL);
        if (!pull.bind(peerAddress)) {
            return 1;
        }
        ready.signal();
        // Takes the messages and drops them, so the peer's queue does not fill up and slow down
        // the timed side.
        while (pull.receive()) {
        }
        return 0;
    });
    if (!ready.await(1)) {
        return failed("peer did not start");
    }
    // Built once outside the timed part; the context, both sockets and the connection are made
    // anew in every run.
    const std::vector<char> bytes = frameBytes(kDisconnectBody, 'd');
    // A context with our own endpoint, a connection and one message to the
    // peer, then all closed; the context's end waits until the message is out.
    const double us = meanMicros(settings, [&] {
        void* context = zmq_ctx_new();
        void* own = zmq_socket(context, ZMQ_PULL);
        void* push = zmq_socket(context, ZMQ_PUSH);
        // Stops at the first failure, but the closes below still run, so a failed run leaves
        // nothing open.
        const bool sent = zmq_bind(own, ownAddress.c_str()) == 0 && zmq_connect(push, peerAddress.c_str()) == 0 &&
                          zmq_send(push, bytes.data(), bytes.size(), 0) == static_cast<int>(bytes.size());
        // Both sockets must be closed before zmq_ctx_term, which blocks while one is open. It also
        // gives up the endpoint, so the next run can bind ownAddress again.
        zmq_close(push);
        zmq_close(own);
        zmq_ctx_term(context);
        return sent;
    });
    return us < 0 ? failed("cycle failed") : Measurement{{us}, {}};
}

Measurement zmqFanInPosts(const Settings& settings)
{
    TempDir dir;
    const std::string address = endpoint(dir, "pull");
    const auto perHost = static_cast<std::size_t>(settings.fanPosts);
    HostGroup hosts(settings.hosts, [&](HostGroup& group, int) {
        ZmqSocket push(ZMQ_PUSH);
        std::vector<char> bytes = frameBytes(postBody(256), 'z');
        // A first message unstamped, so that the connection stands before the start.
        stampBody(bytes.data() + kHeaderBytes, 0);
        // The first message is sent before ready(), outside the common start; its zero stamp tells
        // the receiver to leave it out.
        if (!push.connect(address) || !push.send(bytes.data(), bytes.size())) {
            return 1;
        }
        group.ready();
        group.waitGo();
        for (std::size_t i = 0; i < perHost; ++i) {
            stampBody(bytes.data() + kHeaderBytes, nowNs());
            if (!push.send(bytes.data(), bytes.size())) {
                return 1;
            }
        }
        return 0;  // the context's end waits until every message is out
    });
    ZmqSocket pull(ZMQ_PULL);
    // The bind comes first and the hosts start only if it succeeded, so they have an endpoint to
    // connect to.
    if (!pull.bind(address) || !hosts.start()) {
        return failed("hosts did not start");
    }
    FanInArrivals arrivals(perHost * static_cast<std::size_t>(settings.hosts));
    // Counts stamped messages only. With 3 hosts and 200 posts each the loop ends at 600 arrivals,
    // and the three first messages are received but not added.
    while (!arrivals.complete()) {
        if (!pull.receive([&](const char* data, std::size_t) {
                const std::int64_t stamp = bodyStamp(data + kHeaderBytes);
                if (stamp != 0) {
                    arrivals.add(stamp, nowNs());
                }
            })) {
            return failed("receive failed");
        }
    }
    // Joined after receiving, not before: a host ends only when its messages are out, which needs
    // this side to keep taking them.
    if (!hosts.join()) {
        return failed("a host failed");
    }
    return arrivals.result();
}

Measurement zmqFanInHandshakes(const Settings& settings)
{
    TempDir dir;
    const std::string address = endpoint(dir, "rep");
    const auto perHost = static_cast<std::size_t>(settings.fanHandshakes);
    SharedDoubles seconds(perHost * static_cast<std::size_t>(settings.hosts));
    HostGroup hosts(settings.hosts, [&](HostGroup& group, int index) {
        ZmqSocket request(ZMQ_REQ);
        const std::vector<char> bytes = frameBytes(kConnectBody, 'c');
        // The same function serves for the untimed first round trip and for the timed ones, so
        // both do the same work.
        const auto roundTrip = [&] { return request.send(bytes.data(), bytes.size()) && request.receive(); };
        if (!request.connect(address) || !roundTrip()) {
            return 1;
        }
        // The host's own part of the array: with 100 handshakes per host, index 3 writes entries
        // 300 to 399 and touches no other host's.
        double* mine = seconds.data() + static_cast<std::size_t>(index) * perHost;
        if (!timeCallsAfterGo(group, mine, perHost, roundTrip)) {
            return 1;
        }
        return 0;
    });
    auto* reply = new ZmqSocket(ZMQ_REP);  // served until the runner exits
    if (!reply->bind(address)) {
        return failed("zmq_bind failed");
    }
    // The socket passes to this thread for good; a ZeroMQ socket must not be used by two threads
    // at once, and nothing here touches it afterwards. It has to serve before hosts.start(), as a
    // host needs one answer to become ready.
    std::thread([reply] { answerRequests(*reply); }).detach();
    if (!hosts.start() || !hosts.join()) {
        return failed("a host failed");
    }
    return percentiles(seconds.copy(), 1e6);
}

}  // namespace bench

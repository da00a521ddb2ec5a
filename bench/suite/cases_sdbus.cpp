// sd-bus: method calls through a dbus-daemon of our own, with its own
// configuration and socket in a private directory. A post is a call that asks
// for no reply; a round trip, a call and its reply. Every body is an array of
// the same bytes as our frame (48-byte header and body).
#include "cases.h"

#include "clock.h"
#include "fan_in.h"
#include "frames.h"
#include "pacing.h"
#include "processes.h"
#include "stream_meter.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {
namespace {

// Used on both sides: serve() claims this name and path, post() and call() address them. A fixed
// name does not clash between cases, as each one starts its own daemon.
constexpr char kPeerName[] = "org.veltrosa.BenchPeer";
constexpr char kPath[] = "/bench";
// Sent with each call but not checked on arrival: the object handler takes whatever comes in on
// kPath, so "Post" and "Call" end in the same callback.
constexpr char kInterface[] = "org.veltrosa.Bench";

using OnCall = std::function<void(sd_bus_message* call, const char* body, std::size_t size)>;

// One connection and, after serve(), one object on it. An sd-bus connection is not thread-safe, so
// an instance belongs to one thread at a time.
class Bus {
public:
    explicit Bus(const std::string& address)
    {
        // The address and the client mode have to be set before sd_bus_start. Client mode makes
        // the start send the Hello by which the daemon gives the connection its unique name.
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            throw std::runtime_error("cannot connect to dbus-daemon");
        }
    }
    ~Bus()
    {
        sd_bus_slot_unref(slot_);
        // Writes out what is still queued before closing, so a message posted just before
        // destruction is not dropped. sdbusCycle relies on this.
        sd_bus_flush_close_unref(bus_);
    }
    // serve() gives sd-bus the address of this object, and the destructor releases the two
    // handles, so a copy would share both.
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Takes the peer's name and hands every call on kPath to onCall.
    void serve(OnCall onCall)
    {
        // The order matters: callback first, then the object, then the name. Once the name is
        // owned, calls can be routed here, and they must find the object and its callback in
        // place.
        onCall_ = std::move(onCall);
        if (sd_bus_add_object(bus_, &slot_, kPath, &Bus::dispatch, this) < 0 ||
            sd_bus_request_name(bus_, kPeerName, 0) < 0) {
            throw std::runtime_error("cannot serve on the bus");
        }
    }

    // Processes messages until stop() says so or the bus fails.
    void run(const std::function<bool()>& stop = [] { return false; })
    {
        // The condition is tested after each processed message and before the next wait, so a
        // handler that makes it true ends the loop at once. While the bus is quiet it is not
        // tested.
        while (!stop()) {
            const int processed = sd_bus_process(bus_, nullptr);
            if (processed < 0) {
                return;
            }
            // A positive result means that something was handled and more may be pending, so the
            // loop goes on without waiting. Only zero leads to the wait, which has no timeout.
            if (processed == 0 && sd_bus_wait(bus_, UINT64_MAX) < 0) {
                return;
            }
        }
    }

    bool post(const char* data, std::size_t size)
    {
        sd_bus_message* message = nullptr;
        // Each step runs only if the one before it succeeded. With the reply flag cleared the
        // sender has no answer to wait for, so success here means accepted for sending, not
        // delivered.
        bool sent = sd_bus_message_new_method_call(bus_, &message, kPeerName, kPath, kInterface, "Post") >= 0 &&
                    sd_bus_message_set_expect_reply(message, 0) >= 0 &&
                    sd_bus_message_append_array(message, 'y', data, size) >= 0 && sd_bus_send(bus_, message, nullptr) >= 0;
        sd_bus_message_unref(message);
        // The library queues what the socket does not take; write it out
        // before the queue grows, as a blocking writer would.
        std::uint64_t queued = 0;
        // Up to 16 messages may stay queued when post() returns; the 17th triggers the flush.
        // Callers that need the message gone must call flush() themselves.
        if (sent && sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued > 16) {
            sent = sd_bus_flush(bus_) >= 0;
        }
        return sent;
    }

    bool call(const char* data, std::size_t size)
    {
        sd_bus_message* message = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Blocks until the reply arrives; a timeout of 0 selects the library's default. An error
        // reply or a timeout gives false, and the body of a good reply is not looked at.
        const bool answered = sd_bus_message_new_method_call(bus_, &message, kPeerName, kPath, kInterface, "Call") >= 0 &&
                              sd_bus_message_append_array(message, 'y', data, size) >= 0 &&
                              sd_bus_call(bus_, message, 0, &error, &reply) >= 0;
        // The releases run on each path, which works because the unref functions accept null and
        // the error was initialised.
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(message);
        return answered;
    }

    void flush() { sd_bus_flush(bus_); }

    // Static because the call carries its connection: a null bus in sd_bus_send means the bus that
    // the message belongs to.
    static bool reply(sd_bus_message* call, const char* data, std::size_t size)
    {
        sd_bus_message* reply = nullptr;
        const bool sent = sd_bus_message_new_method_return(call, &reply) >= 0 &&
                          sd_bus_message_append_array(reply, 'y', data, size) >= 0 &&
                          sd_bus_send(nullptr, reply, nullptr) >= 0;
        sd_bus_message_unref(reply);
        return sent;
    }

    // Leaves the connection open at destruction (used by a detached thread).
    void abandon() { bus_ = nullptr; slot_ = nullptr; }

private:
    // The callback sd-bus invokes from sd_bus_process, with the pointer given in serve() as self.
    static int dispatch(sd_bus_message* call, void* self, sd_bus_error*)
    {
        const void* body = nullptr;
        std::size_t size = 0;
        // The array is not copied: body points into the message and holds only during the
        // callback, so handlers read the stamp in place. A call without a byte array is returned
        // as not handled.
        if (sd_bus_message_read_array(call, 'y', &body, &size) < 0) {
            return 0;
        }
        static_cast<Bus*>(self)->onCall_(call, static_cast<const char*>(body), size);
        return 1;
    }

    sd_bus* bus_ = nullptr;
    // Holds the registration of the object; releasing it takes the object off the bus. It stays
    // null on connections that only send.
    sd_bus_slot* slot_ = nullptr;
    OnCall onCall_;
};

std::vector<char> frameBytes(std::size_t body, char fill)
{
    const FrameHeader header(body);
    std::vector<char> bytes(header.bytes, header.bytes + kHeaderBytes);
    // The fill goes only to the added bytes and leaves the header alone. frameBytes(16, 0) gives
    // 48 + 16 = 64 bytes, with the body, and so a stamp, starting at offset kHeaderBytes.
    bytes.resize(kHeaderBytes + body, fill);
    return bytes;
}

OnCall answerCalls()
{
    // The answer is built once and owned by the callback, so serving a call does not build the
    // frame again.
    return [answer = frameBytes(kAnswerBody, 1)](sd_bus_message* call, const char*, std::size_t) {
        Bus::reply(call, answer.data(), answer.size());
    };
}

// A peer process serving calls with onCall, from when ready says so until killed.
std::unique_ptr<Child> servingPeer(const DbusDaemon& daemon, ReadyPipe& ready, const std::function<OnCall()>& makeOnCall)
{
    // The callback is made by makeOnCall inside the peer, where it is used. The signal follows
    // serve(), so whoever awaits it can already reach the name.
    return std::unique_ptr<Child>(new Child([&daemon, &ready, makeOnCall] {
        Bus bus(daemon.address());
        bus.serve(makeOnCall());
        ready.signal();
        bus.run();
        return 0;
    }));
}

}  // namespace

Measurement sdbusHandshake(const Settings& settings)
{
    TempDir dir;
    DbusDaemon daemon(dir.path());
    ReadyPipe ready;
    const auto peer = servingPeer(daemon, ready, answerCalls);
    if (!ready.await(1)) {
        return failed("peer did not start");
    }
    Bus bus(daemon.address());
    const std::vector<char> bytes = frameBytes(kConnectBody, 'c');
    // The connection is up before the timing starts. Each call crosses the daemon in both
    // directions: request to daemon to peer, then reply to daemon to caller.
    const double us = meanMicros(settings, [&] { return bus.call(bytes.data(), bytes.size()); });
    return us < 0 ? failed("call failed") : Measurement{{us}, {}};
}

Measurement sdbusStream(const Settings& settings, std::size_t textBytes)
{
    TempDir dir;
    DbusDaemon daemon(dir.path());
    SocketPair control;
    ReadyPipe ready;
    Child peer([&] {
        ArrivalCounter counter;
        Bus bus(daemon.address());
        bus.serve([&counter](sd_bus_message*, const char*, std::size_t) { counter.add(1); });
        // Started before the ready signal, so the counter can be asked for as soon as the other
        // side begins to measure.
        const ControlThread serving(counter, control.theirs);
        ready.signal();
        bus.run();
        return 0;
    });
    if (!ready.await(1)) {
        return failed("peer did not start");
    }
    Bus bus(daemon.address());
    const std::vector<char> bytes = frameBytes(postBody(textBytes), 'x');
    // The flush is handed over as well because post() can leave messages queued on this side, and
    // these could not arrive while they sit there.
    const StreamRate rate = measureStream([&] { return bus.post(bytes.data(), bytes.size()); }, 1, control.mine,
                                      settings.seconds, [&] { bus.flush(); });
    return streamMeasurement(rate, "messages lost");
}

// The roles are turned round: the child calls and this process serves, so that the samples collect
// here. The gate holds the child back until the name is owned, as a call to an unowned name would
// fail.
Measurement sdbusLatency(const Settings& settings)
{
    TempDir dir;
    DbusDaemon daemon(dir.path());
    Gate serving;
    Child peer([&] {
        // Calls with a stamped body, waits for the reply, again.
        serving.wait();
        Bus bus(daemon.address());
        std::vector<char> bytes = frameBytes(16, 0);
        for (;;) {
            stampBody(bytes.data() + kHeaderBytes, nowNs());
            if (!bus.call(bytes.data(), bytes.size())) {
                return 0;
            }
        }
    });
    const std::size_t warmUp = static_cast<std::size_t>(settings.latencySamples) / 10;
    // Includes the warm-up: for 1000 samples it is 100 + 1000 = 1100.
    const std::size_t wanted = warmUp + static_cast<std::size_t>(settings.latencySamples);
    std::vector<double> seconds;
    auto* bus = new Bus(daemon.address());  // left open: the peer is killed, not told
    const std::vector<char> ack = frameBytes(2, 'n');
    bus->serve([&](sd_bus_message* call, const char* body, std::size_t size) {
        // A stamp needs 8 bytes after the 48-byte header, so 56 in all. A shorter body is stored
        // as -1 and still counts, which keeps the exchange moving towards its end.
        seconds.push_back(size >= kHeaderBytes + 8 ? static_cast<double>(nowNs() - bodyStamp(body + kHeaderBytes)) / 1e9
                                                   : -1.0);
        // The last call gets no reply, so the child stays blocked in it and does not send one more
        // while the results are worked out.
        if (seconds.size() < wanted) {
            Bus::reply(call, ack.data(), ack.size());
        }
    });
    serving.open();
    bus->run([&] { return seconds.size() >= wanted; });
    // run() does not tell why it returned; too few samples mean that the bus failed and not that
    // the goal was reached.
    if (seconds.size() < wanted) {
        return failed("bus failed");
    }
    return percentiles(std::vector<double>(seconds.begin() + static_cast<std::ptrdiff_t>(warmUp), seconds.end()), 1e6);
}

Measurement sdbusPaced(const Settings& settings)
{
    TempDir dir;
    DbusDaemon daemon(dir.path());
    Gate serving;
    Child peer([&] {
        serving.wait();
        Bus bus(daemon.address());
        std::vector<char> bytes = frameBytes(16, 0);
        if (!sendPaced(settings, [&] {
                stampBody(bytes.data() + kHeaderBytes, nowNs());
                const bool sent = bus.post(bytes.data(), bytes.size());
                bus.flush();  // each on its way before the sender sleeps
                return sent;
            })) {
            return 1;
        }
        bus.flush();
        return 0;
    });
    std::vector<double> seconds;
    Bus bus(daemon.address());
    // No reply is sent: these are posts, and the sender keeps to its schedule whether or not this
    // side has caught up.
    bus.serve([&](sd_bus_message*, const char* body, std::size_t size) {
        seconds.push_back(size >= kHeaderBytes + 8 ? static_cast<double>(nowNs() - bodyStamp(body + kHeaderBytes)) / 1e9
                                                   : -1.0);
    });
    serving.open();
    bus.run([&] { return seconds.size() >= pacedCount(settings); });
    return pacedPercentiles(settings, seconds);
}

Measurement sdbusCycle(const Settings& settings)
{
    TempDir dir;
    DbusDaemon daemon(dir.path());
    ReadyPipe ready;
    const auto peer = servingPeer(daemon, ready, [] { return OnCall([](sd_bus_message*, const char*, std::size_t) {}); });
    if (!ready.await(1)) {
        return failed("peer did not start");
    }
    const std::vector<char> bytes = frameBytes(kDisconnectBody, 'd');
    // A connection of our own (with its Hello), one post to the peer, closed.
    const double us = meanMicros(settings, [&] {
        // Made and destroyed within the timed call. The destructor runs after the result of post()
        // is known and still flushes and closes, so connecting, Hello, sending and closing are all
        // in the figure.
        Bus bus(daemon.address());
        return bus.post(bytes.data(), bytes.size());
    });
    return us < 0 ? failed("post failed") : Measurement{{us}, {}};
}

Measurement sdbusFanInPosts(const Settings& settings)
{
    TempDir dir;
    DbusDaemon daemon(dir.path());
    const auto perHost = static_cast<std::size_t>(settings.fanPosts);
    HostGroup hosts(settings.hosts, [&](HostGroup& group, int) {
        Bus bus(daemon.address());
        std::vector<char> bytes = frameBytes(postBody(256), 'z');
        // A first message unstamped, so that the connection stands before the start.
        stampBody(bytes.data() + kHeaderBytes, 0);
        if (!bus.post(bytes.data(), bytes.size())) {
            return 1;
        }
        // Up to 16 messages may wait in the queue, so the first one is pushed out before the host
        // reports ready.
        bus.flush();
        group.ready();
        group.waitGo();
        for (std::size_t i = 0; i < perHost; ++i) {
            stampBody(bytes.data() + kHeaderBytes, nowNs());
            if (!bus.post(bytes.data(), bytes.size())) {
                return 1;
            }
        }
        bus.flush();
        return 0;
    });
    FanInArrivals arrivals(perHost * static_cast<std::size_t>(settings.hosts));
    Bus bus(daemon.address());
    // The name is taken before hosts.start(), because the hosts post to it before they are ready
    // and would otherwise address a name without an owner.
    bus.serve([&](sd_bus_message*, const char* body, std::size_t size) {
        const std::int64_t stamp = size >= kHeaderBytes + 8 ? bodyStamp(body + kHeaderBytes) : -1;
        // Drops both the unstamped first messages with 0 and the bodies too short for a stamp with
        // -1.
        if (stamp > 0) {
            arrivals.add(stamp, nowNs());
        }
    });
    if (!hosts.start()) {
        return failed("hosts did not start");
    }
    bus.run([&] { return arrivals.complete(); });
    // Completeness is tested first: if the bus failed, the function returns without waiting in
    // join() for the hosts.
    if (!arrivals.complete() || !hosts.join()) {
        return failed("messages lost or a host failed");
    }
    return arrivals.result();
}

Measurement sdbusFanInHandshakes(const Settings& settings)
{
    TempDir dir;
    DbusDaemon daemon(dir.path());
    const auto perHost = static_cast<std::size_t>(settings.fanHandshakes);
    SharedDoubles seconds(perHost * static_cast<std::size_t>(settings.hosts));
    HostGroup hosts(settings.hosts, [&](HostGroup& group, int index) {
        Bus bus(daemon.address());
        const std::vector<char> bytes = frameBytes(kConnectBody, 'c');
        // The first call is not timed; it makes sure that connection and server work before the
        // host joins the common start.
        if (!bus.call(bytes.data(), bytes.size())) {
            return 1;
        }
        double* mine = seconds.data() + static_cast<std::size_t>(index) * perHost;
        if (!timeCallsAfterGo(group, mine, perHost, [&] { return bus.call(bytes.data(), bytes.size()); })) {
            return 1;
        }
        return 0;
    });
    auto* server = new Bus(daemon.address());  // served until the runner exits
    server->serve(answerCalls());
    // Must run before hosts.start(), as the hosts need answers before they are ready. The loop has
    // no stop condition, so the Bus is on the heap, where it outlives this function.
    std::thread([server] { server->run(); }).detach();
    if (!hosts.start() || !hosts.join()) {
        return failed("a host failed");
    }
    // Read after join(), when the hosts have finished writing their parts of the array.
    return percentiles(seconds.copy(), 1e6);
}

}  // namespace bench

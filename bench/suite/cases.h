// Every implementation of every case. Each runs in a process of its own (the
// runner), which forks its peers before it starts a thread.
#pragma once

#include "measurement.h"

#include <cstddef>
#include <functional>

namespace bench {

// Ours: the real libVeltrosaSDK.so, against brevane-service --quiet or the
// counting ServicePeer.
Measurement oursHandshake(const Settings&);
Measurement oursPosts(const Settings&, std::size_t textBytes);
Measurement oursInbound(const Settings&, std::size_t textBytes);
Measurement oursLatency(const Settings&);
Measurement oursPaced(const Settings&);
Measurement oursCycle(const Settings&);
Measurement oursFanInPosts(const Settings&);
Measurement oursFanInHandshakes(const Settings&);
Measurement oursMemory(const Settings&);

// Raw Unix stream sockets carrying the same frames, one sendmsg per message
// (batched: as many frames per write as fit in 64 KiB).
Measurement rawHandshake(const Settings&);
Measurement rawStream(const Settings&, std::size_t textBytes, bool batched);
Measurement rawLatency(const Settings&);
Measurement rawPaced(const Settings&);
Measurement rawCycle(const Settings&);
Measurement rawFanInPosts(const Settings&);
Measurement rawFanInHandshakes(const Settings&);

// ZeroMQ over ipc://: REQ/REP for round trips, PUSH/PULL for streams.
Measurement zmqHandshake(const Settings&);
Measurement zmqStream(const Settings&, std::size_t textBytes);
Measurement zmqLatency(const Settings&);
Measurement zmqPaced(const Settings&);
Measurement zmqCycle(const Settings&);
Measurement zmqFanInPosts(const Settings&);
Measurement zmqFanInHandshakes(const Settings&);

// sd-bus method calls through a private dbus-daemon (no reply asked for posts).
Measurement sdbusHandshake(const Settings&);
Measurement sdbusStream(const Settings&, std::size_t textBytes);
Measurement sdbusLatency(const Settings&);
Measurement sdbusPaced(const Settings&);
Measurement sdbusCycle(const Settings&);
Measurement sdbusFanInPosts(const Settings&);
Measurement sdbusFanInHandshakes(const Settings&);

// A connected pair of stream sockets, for data or control.
struct SocketPair {
    int mine = -1;
    int theirs = -1;
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Mean time per call of op over the window, in microseconds; negative on a failure.
double meanMicros(const Settings&, const std::function<bool()>& op);

// Polls done every 200 µs until it holds (true) or the time is up (false).
bool waitUntil(const std::function<bool()>& done, double seconds);

}  // namespace bench

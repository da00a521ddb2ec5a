// What one run of one implementation of one case gives back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Settings {
    double seconds = 0.5;        // the window of a throughput or round-trip run
    int latencySamples = 10000;  // inbound latency samples after the warm-up
    int hosts = 64;              // processes of the fan-in cases
    int fanPosts = 200;          // posts of each host in the fan-in case
    int fanHandshakes = 100;     // round trips of each host in the fan-in case
    int pacedPeriodUs = 200;     // the paced case: one message per period
    int pacedSamples = 5000;     // its samples after the warm-up
    int memoryHosts = 8;         // connections of the memory case, to divide its noise
    int memoryMessages = 4096;   // posts, and inbound texts, of each host with traffic
    std::size_t memoryTextBytes = 256;
};

// Values in the order of the case's metrics; an error instead when it failed.
struct Measurement {
    std::vector<double> values;
    std::string error;
    double messages = 0;     // messages a stream run moved, warm-up included
    double cpuSeconds = -1;  // CPU time of every process of the run, set by the driver
};

inline Measurement failed(std::string why)
{
    Measurement m;
    m.error = std::move(why);
    return m;
}

struct StreamRate;
// A stream's rate as the case's one value.
Measurement streamMeasurement(const StreamRate& rate, const char* whyFailed);

// Per-sample times in seconds -> p50 and p99 in the given unit (1e6: us).
Measurement percentiles(const std::vector<double>& seconds, double unit);

// The wire body of a case's text: a post carries one zero byte after the host's bytes.
inline std::size_t postBody(std::size_t textBytes) { return textBytes + 1; }

// The connect request's body ("name pid version\n" and a zero byte) and its one-byte answer.
constexpr std::size_t kConnectBody = 22;
constexpr std::size_t kAnswerBody = 1;
// The disconnect's body ("name pid\n" and a zero byte).
constexpr std::size_t kDisconnectBody = 14;

}  // namespace bench

/*
 * Builds the list of benchmark cases as data: ids, titles, units, metric names and, for each
 * implementation, a callable that does one run with the settings it is given. Nothing is measured
 * while the list is built; main.cpp filters the cases and invokes the callables later, in forked
 * processes. Ids and metric order are a contract with goals.cpp, which finds cases by id and some
 * metrics by index.
 */
#include "catalogue.h"

#include "cases.h"

namespace bench {
namespace {

// Tries the largest unit first and divides as integers: 65536 gives "64 KiB", but 1536 would round
// down to "1 KiB".
std::string sizeName(std::size_t bytes)
{
    if (bytes >= 1024 * 1024) {
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes >= 1024) {
        return std::to_string(bytes / 1024) + " KiB";
    }
    return std::to_string(bytes) + " B";
}

// Has to yield the endings spelled out in streamCases() of goals.cpp: 4096 gives "4k", 1048576
// gives "1m". With another spelling writeGoals would pass over the case without a message.
std::string sizeId(std::size_t bytes)
{
    if (bytes >= 1024 * 1024) {
        return std::to_string(bytes / (1024 * 1024)) + "m";
    }
    if (bytes >= 1024) {
        return std::to_string(bytes / 1024) + "k";
    }
    return std::to_string(bytes);
}

// Every size of the streams, posts and inbound texts alike.
constexpr std::size_t kStreamSizes[] = {16, 256, 4096, 65536, 1048576};

}  // namespace

std::vector<Case> allCases()
{
    using S = const Settings&;
    std::vector<Case> cases;
    cases.push_back({"handshake",
                     "handshake round trip (`Brevane_Register`)",
                     Unit::Micros,
                     {"us"},
                     {{"ours", oursHandshake}, {"raw", rawHandshake}, {"zmq", zmqHandshake}, {"sdbus", sdbusHandshake}}});
    for (std::size_t bytes : kStreamSizes) {
        // The lambdas copy `bytes` because they run long after this loop variable is gone.
        cases.push_back({"posts_" + sizeId(bytes),
                         "posts " + sizeName(bytes) + " (`Brevane_SendMsg`, counted at the receiver)",
                         Unit::PerSecond,
                         {"per_s"},
                         {{"ours", [bytes](S s) { return oursPosts(s, bytes); }},
                          {"raw", [bytes](S s) { return rawStream(s, bytes, false); }},
                          {"raw_batched", [bytes](S s) { return rawStream(s, bytes, true); }},
                          {"zmq", [bytes](S s) { return zmqStream(s, bytes); }},
                          {"sdbus", [bytes](S s) { return sdbusStream(s, bytes); }}}});
    }
    for (std::size_t bytes : kStreamSizes) {
        // Only "ours" differs from the posts cases; the baselines call the same functions with the
        // same arguments and are measured again here.
        cases.push_back({"inbound_" + sizeId(bytes),
                         "inbound texts " + sizeName(bytes) + " (service → host callback)",
                         Unit::PerSecond,
                         {"per_s"},
                         {{"ours", [bytes](S s) { return oursInbound(s, bytes); }},
                          {"raw", [bytes](S s) { return rawStream(s, bytes, false); }},
                          {"raw_batched", [bytes](S s) { return rawStream(s, bytes, true); }},
                          {"zmq", [bytes](S s) { return zmqStream(s, bytes); }},
                          {"sdbus", [bytes](S s) { return sdbusStream(s, bytes); }}}});
    }
    cases.push_back({"inbound_latency",
                     "inbound latency p50 / p99 (16 B)",
                     Unit::Micros,
                     {"p50_us", "p99_us"},
                     {{"ours", oursLatency}, {"raw", rawLatency}, {"zmq", zmqLatency}, {"sdbus", sdbusLatency}}});
    // The title takes the period from default Settings, which holds for a run as long as main.cpp
    // leaves pacedPeriodUs unchanged, as it does even with --quick.
    cases.push_back({"paced_latency",
                     "inbound texts of 16 B, one every " + std::to_string(Settings{}.pacedPeriodUs) +
                         " µs (the sender sleeps between them): latency p50 / p99",
                     Unit::Micros,
                     {"p50_us", "p99_us"},
                     {{"ours", oursPaced}, {"raw", rawPaced}, {"zmq", zmqPaced}, {"sdbus", sdbusPaced}}});
    cases.push_back({"init_cycle",
                     "`Brevane_Init` + `Brevane_UnRegister` cycle",
                     Unit::Micros,
                     {"us"},
                     {{"ours", oursCycle}, {"raw", rawCycle}, {"zmq", zmqCycle}, {"sdbus", sdbusCycle}}});
    // The unit list at the end runs parallel to the metric names, since the rate is not a time.
    // goals.cpp picks p99 as index 1, so reordering the metrics would change what that goal
    // checks.
    cases.push_back(
        {"fanin_posts",
         "64 hosts posting 256 B at once: send → arrival p50 / p99, and the aggregate rate (all hosts' "
         "posts from the first send to the last arrival)",
         Unit::Millis,
         {"p50_ms", "p99_ms", "per_s"},
         {{"ours", oursFanInPosts}, {"raw", rawFanInPosts}, {"zmq", zmqFanInPosts}, {"sdbus", sdbusFanInPosts}},
         {Unit::Millis, Unit::Millis, Unit::PerSecond}});
    cases.push_back({"fanin_handshakes",
                     "64 hosts handshaking at once: p50 / p99",
                     Unit::Micros,
                     {"p50_us", "p99_us"},
                     {{"ours", oursFanInHandshakes},
                      {"raw", rawFanInHandshakes},
                      {"zmq", zmqFanInHandshakes},
                      {"sdbus", sdbusFanInHandshakes}}});
    const Settings defaults;
    // With no baseline to compare against, goals.cpp holds these values to fixed bounds: traffic
    // as index 0, idle as index 1.
    cases.push_back({"memory",
                     "memory per connection (" + std::to_string(defaults.memoryHosts) +
                         " hosts): growth in PSS less file-backed pages (smaps_rollup) of the hosts and the service "
                         "together since the hosts' `Brevane_Init`, per host; with traffic (" +
                         std::to_string(defaults.memoryMessages) + " posts and as many inbound texts of " +
                         sizeName(defaults.memoryTextBytes) + " per host) / idle (the handshake only)",
                     Unit::MiB,
                     {"traffic_mib", "idle_mib"},
                     {{"ours", oursMemory}}});
    return cases;
}

// Metric 2 of fanin_posts gives PerSecond from the list; handshake has an empty list, so its
// metric 0 falls back to Micros.
Unit unitOf(const Case& c, std::size_t metric)
{
    return metric < c.metricUnits.size() ? c.metricUnits[metric] : c.unit;
}

// Any key not matched by a branch, not just "sdbus", ends up as "sd-bus", so a new implementation
// needs its own branch.
std::string implementationTitle(const std::string& key)
{
    if (key == "ours") {
        return "ours";
    }
    if (key == "raw") {
        return "raw";
    }
    if (key == "raw_batched") {
        return "raw batched";
    }
    if (key == "zmq") {
        return "ZeroMQ ipc";
    }
    return "sd-bus";
}

}  // namespace bench

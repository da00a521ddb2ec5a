/*
 * Turns the collected measurements into a markdown table for readers and a JSON document for
 * programs. Both writers walk the cases in the order given, skip those without results, and take
 * medians, paired speedups and CPU time per message from the same summary and ratio functions, so
 * their figures agree up to rounding. The table scales and rounds values and adds units, while the
 * JSON keeps six significant digits and also lists the single rounds with their errors. The text
 * helpers come first and hold no state between calls.
 */
#include "report.h"

#include "ratios.h"
#include "summary.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace bench {
namespace {

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Six significant digits, with an exponent where needed: 1234567 becomes 1.23457e+06, which JSON
// accepts as a number.
std::string general(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Drops decimals as the number grows: 123.4 gives "123", 12.34 gives "12.3" and 1.234 gives
// "1.23". Below 1 there are still two decimals, so 0.004 shows as "0.00".
std::string threeDigits(double value)
{
    if (value >= 100) {
        return fixed(value, 0);
    }
    if (value >= 10) {
        return fixed(value, 1);
    }
    return fixed(value, 2);
}

// Scales first and rounds after: 50200 becomes 50.2 and then "50.2k/s", 2500000 becomes "2.50M/s".
std::string rateText(double rate)
{
    if (rate >= 1e6) {
        return threeDigits(rate / 1e6) + "M/s";
    }
    if (rate >= 1e3) {
        return threeDigits(rate / 1e3) + "k/s";
    }
    return threeDigits(rate) + "/s";
}

// Rates get no suffix here because rateText has already written "/s" together with the scale.
const char* unitSuffix(Unit unit)
{
    switch (unit) {
    case Unit::PerSecond:
        return "";
    case Unit::Micros:
        return " µs";
    case Unit::Millis:
        return " ms";
    case Unit::MiB:
        return " MiB";
    }
    return "";
}

// Consecutive metrics of one unit share its suffix: "1.20 / 3.40 ms, 50.2k/s".
std::string valueText(const Case& c, const std::vector<double>& values)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Unit unit = unitOf(c, i);
        const bool sameAsBefore = i > 0 && unitOf(c, i - 1) == unit;
        // A group's suffix is written only when the next value has another unit: two times in ms
        // are joined by " / ", then " ms, " closes them before a rate begins.
        if (i > 0) {
            text += sameAsBefore ? " / " : std::string(unitSuffix(unitOf(c, i - 1))) + ", ";
        }
        // Memory in thousandths: an idle connection's cost is near zero.
        text += unit == Unit::PerSecond ? rateText(values[i])
                : unit == Unit::MiB     ? fixed(values[i], 3)
                                        : threeDigits(values[i]);
    }
    // No later value closes the last group, so its suffix is added here. The check for an empty
    // list keeps size() - 1 from wrapping around.
    return values.empty() ? text : text + unitSuffix(unitOf(c, values.size() - 1));
}

std::string ratioText(const std::vector<double>& speedups)
{
    std::string text;
    for (std::size_t i = 0; i < speedups.size(); ++i) {
        text += (i > 0 ? " / " : "") + speedupText(speedups[i]);
    }
    return text;
}

void jsonNumbers(std::ostream& out, const std::vector<double>& values)
{
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        out << (i > 0 ? "," : "") << general(values[i]);
    }
    out << ']';
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
        }
        // The cast matters where char is signed: a UTF-8 byte such as 0xC2 would be negative there
        // and be taken for a control character. With it, such bytes pass through unchanged.
        if (static_cast<unsigned char>(ch) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(ch));
            out += escaped;
            continue;
        }
        out += ch;
    }
    return out + "\"";
}

const char* unitName(Unit unit)
{
    switch (unit) {
    case Unit::PerSecond:
        return "messages/s";
    case Unit::Micros:
        return "us";
    case Unit::Millis:
        return "ms";
    case Unit::MiB:
        return "MiB";
    }
    return "";
}

// The keys that get a speedup in the JSON, the same three that have a ratio column in the table;
// raw_batched is reported by its own values only.
const char* const kBaselines[] = {"raw", "zmq", "sdbus"};

}  // namespace

void writeTable(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results,
                const RunInfo& info)
{
    out << "Medians of " << info.rounds << " interleaved rounds" << (info.quick ? " (quick)" : "")
        << ". Each ratio says how ours compares with that baseline (\"2.00x faster\": ours moves twice the "
           "messages or takes half the time); it is the median of the ratios within each round, so it may differ "
           "a little from the ratio of the two medians.\n\n";
    out << "| case | ours | raw | ours vs raw | raw batched | ZeroMQ ipc | ours vs ZeroMQ | sd-bus | ours vs sd-bus |\n";
    out << "|---|---|---|---|---|---|---|---|---|\n";
    for (const Case& c : cases) {
        const auto found = results.find(c.id);
        if (found == results.end()) {
            continue;
        }
        // Tells two kinds of gap apart: "failed" when the implementation has an entry but no
        // median came of it, a dash when it has no entry for this case.
        const auto cell = [&](const std::string& key) {
            const auto m = medians(found->second, c, key);
            return m ? valueText(c, *m) : std::string(found->second.count(key) ? "failed" : "—");
        };
        // The dash here also covers a pair without one usable round in common, for instance when
        // either side failed in every round.
        const auto ratio = [&](const std::string& key) {
            const auto s = pairedSpeedups(found->second, c, key);
            return s ? ratioText(*s) : std::string("—");
        };
        out << "| " << c.title << " | " << cell("ours") << " | " << cell("raw") << " | " << ratio("raw") << " | "
            << cell("raw_batched") << " | " << cell("zmq") << " | " << ratio("zmq") << " | " << cell("sdbus") << " | "
            << ratio("sdbus") << " |\n";
    }
    // Looked up before printing, so that a run without stream results gets no CPU heading over an
    // empty table.
    bool anyStream = false;
    for (const Case& c : cases) {
        anyStream = anyStream || (c.unit == Unit::PerSecond && results.count(c.id) > 0);
    }
    if (anyStream) {
        out << "\nCPU time per message of the streams: every process of the run (sender, receiver, and the "
               "dbus-daemon for sd-bus) over the messages it moved, set-up and warm-up included; medians of the "
               "rounds, in µs.\n\n";
        out << "| case | ours | raw | raw batched | ZeroMQ ipc | sd-bus |\n|---|---|---|---|---|---|\n";
        for (const Case& c : cases) {
            const auto found = results.find(c.id);
            if (c.unit != Unit::PerSecond || found == results.end()) {
                continue;
            }
            out << "| " << c.title;
            // These keys follow the columns of the header row above; a change to one needs the
            // same change in the other.
            for (const char* key : {"ours", "raw", "raw_batched", "zmq", "sdbus"}) {
                const auto cpu = cpuPerMessage(found->second, key);
                out << " | " << (cpu ? threeDigits(*cpu) : std::string("—"));
            }
            out << " |\n";
        }
    }
    out << "\nMachine: " << info.machine << "; load average " << info.loadAtStart << " at the start, "
        << info.loadAtEnd << " at the end\n";
    if (!info.command.empty()) {
        out << "Command: `" << info.command << "`\n";
    }
}

// The JSON is written piece by piece, with each comma put before an element and guarded by a flag
// or an index, so that skipped entries leave no stray comma.
void writeJson(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results,
               const RunInfo& info)
{
    out << "{\"machine\":" << jsonString(info.machine) << ",\"load_average\":{\"start\":" << jsonString(info.loadAtStart)
        << ",\"end\":" << jsonString(info.loadAtEnd) << "},\"command\":" << jsonString(info.command)
        << ",\"rounds\":" << info.rounds << ",\"quick\":" << (info.quick ? "true" : "false")
        << ",\"settings\":{\"seconds\":" << info.settings.seconds << ",\"latency_samples\":" << info.settings.latencySamples
        << ",\"hosts\":" << info.settings.hosts << ",\"fanin_posts_per_host\":" << info.settings.fanPosts
        << ",\"fanin_handshakes_per_host\":" << info.settings.fanHandshakes
        << ",\"paced_period_us\":" << info.settings.pacedPeriodUs << ",\"paced_samples\":" << info.settings.pacedSamples
        << ",\"memory_hosts\":" << info.settings.memoryHosts << ",\"memory_messages_per_host\":"
        << info.settings.memoryMessages << ",\"memory_text_bytes\":" << info.settings.memoryTextBytes
        << "},\"cases\":[";
    bool firstCase = true;
    for (const Case& c : cases) {
        const auto found = results.find(c.id);
        if (found == results.end()) {
            continue;
        }
        out << (firstCase ? "" : ",") << "\n{\"id\":" << jsonString(c.id) << ",\"title\":" << jsonString(c.title)
            << ",\"unit\":\"" << unitName(c.unit) << "\",\"higher_is_better\":" << (c.unit == Unit::PerSecond ? "true" : "false")
            << ",\"metrics\":[";
        // Cleared only past the skip above, so the first case written has no comma before it even
        // when earlier ones had no results.
        firstCase = false;
        for (std::size_t i = 0; i < c.metrics.size(); ++i) {
            out << (i > 0 ? "," : "") << jsonString(c.metrics[i]);
        }
        out << ']';
        // Present only when the case sets units per metric; a reader must otherwise go by the
        // single "unit" above.
        if (!c.metricUnits.empty()) {
            out << ",\"metric_units\":[";
            for (std::size_t i = 0; i < c.metrics.size(); ++i) {
                out << (i > 0 ? "," : "") << '"' << unitName(unitOf(c, i)) << '"';
            }
            out << ']';
        }
        out << ",\"median\":{";
        bool first = true;
        for (const auto& [key, runs] : found->second) {
            const auto m = medians(found->second, c, key);
            out << (first ? "" : ",") << jsonString(key) << ':';
            first = false;
            if (m) {
                jsonNumbers(out, *m);
            } else {
                out << "null";
            }
        }
        out << "},\"rounds\":{";
        first = true;
        for (const auto& [key, runs] : found->second) {
            out << (first ? "" : ",") << jsonString(key) << ":[";
            first = false;
            // A failed round keeps its place as an error object, so equal indices still mean the
            // same round across implementations, which is also how pairedSpeedups matches them.
            for (std::size_t i = 0; i < runs.size(); ++i) {
                out << (i > 0 ? "," : "");
                if (runs[i].error.empty()) {
                    jsonNumbers(out, runs[i].values);
                } else {
                    out << "{\"error\":" << jsonString(runs[i].error) << '}';
                }
            }
            out << ']';
        }
        // Each section begins by closing the object before it. For a stream this closes "rounds"
        // and opens the CPU object; for other cases the "ours_speedup" text below closes "rounds"
        // itself, so the braces balance either way.
        if (c.unit == Unit::PerSecond) {
            out << "},\"cpu_us_per_message\":{";
            first = true;
            for (const auto& [key, runs] : found->second) {
                const auto cpu = cpuPerMessage(found->second, key);
                out << (first ? "" : ",") << jsonString(key) << ':' << (cpu ? general(*cpu) : std::string("null"));
                first = false;
            }
        }
        // Above 1: ours is that many times faster (median of the ratios within each round).
        out << "},\"ours_speedup\":{";
        first = true;
        for (const char* key : kBaselines) {
            const auto s = pairedSpeedups(found->second, c, key);
            // A baseline without a ratio is left out, not written as null like a missing median,
            // so this object can be empty.
            if (!s) {
                continue;
            }
            out << (first ? "" : ",") << jsonString(key) << ':';
            first = false;
            jsonNumbers(out, *s);
        }
        out << "}}";
    }
    out << "\n]}\n";
}

}  // namespace bench

#include "report.h"

#include "stats.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace bench {
namespace {

// The median of each metric over the rounds that worked.
std::optional<std::vector<double>> medians(const CaseResults& results, const Case& c, const std::string& key)
{
    const auto found = results.find(key);
    if (found == results.end()) {
        return std::nullopt;
    }
    std::vector<double> out;
    for (std::size_t metric = 0; metric < c.metrics.size(); ++metric) {
        std::vector<double> samples;
        for (const Measurement& m : found->second) {
            if (m.error.empty() && metric < m.values.size()) {
                samples.push_back(m.values[metric]);
            }
        }
        if (samples.empty()) {
            return std::nullopt;
        }
        out.push_back(median(samples));
    }
    return out;
}

// How many times faster ours is than the baseline (below 1: slower).
double speedup(Unit unit, double ours, double baseline)
{
    return unit == Unit::PerSecond ? ours / baseline : baseline / ours;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string general(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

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

std::string valueText(Unit unit, const std::vector<double>& values)
{
    if (unit == Unit::PerSecond) {
        const double rate = values[0];
        if (rate >= 1e6) {
            return threeDigits(rate / 1e6) + "M/s";
        }
        if (rate >= 1e3) {
            return threeDigits(rate / 1e3) + "k/s";
        }
        return threeDigits(rate) + "/s";
    }
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i > 0 ? " / " : "") + threeDigits(values[i]);
    }
    return text + (unit == Unit::Micros ? " µs" : " ms");
}

std::string ratioText(Unit unit, const std::vector<double>& ours, const std::vector<double>& baseline)
{
    std::string text;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const double s = speedup(unit, ours[i], baseline[i]);
        text += i > 0 ? " / " : "";
        text += s >= 1 ? fixed(s, 2) + "x faster" : fixed(1 / s, 2) + "x slower";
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
    }
    return "";
}

const char* const kBaselines[] = {"raw", "zmq", "sdbus"};

}  // namespace

void writeTable(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results,
                const RunInfo& info)
{
    out << "Medians of " << info.rounds << " interleaved rounds" << (info.quick ? " (quick)" : "")
        << "; each ratio says how ours compares with that baseline (\"2.00x faster\": ours moves twice the "
           "messages or takes half the time).\n\n";
    out << "| case | ours | raw | ours vs raw | raw batched | ZeroMQ ipc | ours vs ZeroMQ | sd-bus | ours vs sd-bus |\n";
    out << "|---|---|---|---|---|---|---|---|---|\n";
    for (const Case& c : cases) {
        const auto found = results.find(c.id);
        if (found == results.end()) {
            continue;
        }
        const auto ours = medians(found->second, c, "ours");
        const auto cell = [&](const std::string& key) {
            const auto m = medians(found->second, c, key);
            return m ? valueText(c.unit, *m) : std::string(found->second.count(key) ? "failed" : "—");
        };
        const auto ratio = [&](const std::string& key) {
            const auto m = medians(found->second, c, key);
            return ours && m ? ratioText(c.unit, *ours, *m) : std::string("—");
        };
        out << "| " << c.title << " | " << cell("ours") << " | " << cell("raw") << " | " << ratio("raw") << " | "
            << cell("raw_batched") << " | " << cell("zmq") << " | " << ratio("zmq") << " | " << cell("sdbus") << " | "
            << ratio("sdbus") << " |\n";
    }
    out << "\nMachine: " << info.machine << "\n";
    if (!info.command.empty()) {
        out << "Command: `" << info.command << "`\n";
    }
}

void writeJson(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results,
               const RunInfo& info)
{
    out << "{\"machine\":" << jsonString(info.machine) << ",\"command\":" << jsonString(info.command)
        << ",\"rounds\":" << info.rounds << ",\"quick\":" << (info.quick ? "true" : "false")
        << ",\"settings\":{\"seconds\":" << info.settings.seconds << ",\"latency_samples\":" << info.settings.latencySamples
        << ",\"hosts\":" << info.settings.hosts << ",\"fanin_posts_per_host\":" << info.settings.fanPosts
        << ",\"fanin_handshakes_per_host\":" << info.settings.fanHandshakes << "},\"cases\":[";
    bool firstCase = true;
    for (const Case& c : cases) {
        const auto found = results.find(c.id);
        if (found == results.end()) {
            continue;
        }
        out << (firstCase ? "" : ",") << "\n{\"id\":" << jsonString(c.id) << ",\"title\":" << jsonString(c.title)
            << ",\"unit\":\"" << unitName(c.unit) << "\",\"higher_is_better\":" << (c.unit == Unit::PerSecond ? "true" : "false")
            << ",\"metrics\":[";
        firstCase = false;
        for (std::size_t i = 0; i < c.metrics.size(); ++i) {
            out << (i > 0 ? "," : "") << jsonString(c.metrics[i]);
        }
        out << "],\"median\":{";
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
        // Above 1: ours is that many times faster than the baseline.
        out << "},\"ours_speedup\":{";
        first = true;
        const auto ours = medians(found->second, c, "ours");
        for (const char* key : kBaselines) {
            const auto m = medians(found->second, c, key);
            if (!ours || !m) {
                continue;
            }
            std::vector<double> ratios;
            for (std::size_t i = 0; i < ours->size(); ++i) {
                ratios.push_back(speedup(c.unit, (*ours)[i], (*m)[i]));
            }
            out << (first ? "" : ",") << jsonString(key) << ':';
            first = false;
            jsonNumbers(out, ratios);
        }
        out << "}}";
    }
    out << "\n]}\n";
}

}  // namespace bench

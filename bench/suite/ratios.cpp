#include "ratios.h"

#include "stats.h"

#include <cstdio>

namespace bench {

// How many times faster ours is than the baseline (below 1: slower).
double speedup(Unit unit, double ours, double baseline)
{
    return unit == Unit::PerSecond ? ours / baseline : baseline / ours;
}

// Per metric, the median over the rounds of ours' speedup against the baseline
// measured in the same round: pairs taken seconds apart, so that a machine
// whose load drifts between rounds moves both sides of each ratio.
std::optional<std::vector<double>> pairedSpeedups(const CaseResults& results, const Case& c, const std::string& key)
{
    const auto ours = results.find("ours");
    const auto baseline = results.find(key);
    if (ours == results.end() || baseline == results.end()) {
        return std::nullopt;
    }
    std::vector<double> out;
    for (std::size_t metric = 0; metric < c.metrics.size(); ++metric) {
        std::vector<double> ratios;
        for (std::size_t round = 0; round < ours->second.size() && round < baseline->second.size(); ++round) {
            const Measurement& a = ours->second[round];
            const Measurement& b = baseline->second[round];
            if (a.error.empty() && b.error.empty() && metric < a.values.size() && metric < b.values.size()) {
                ratios.push_back(speedup(unitOf(c, metric), a.values[metric], b.values[metric]));
            }
        }
        if (ratios.empty()) {
            return std::nullopt;
        }
        out.push_back(median(ratios));
    }
    return out;
}

std::string speedupText(double speedup)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx %s", speedup >= 1 ? speedup : 1 / speedup, speedup >= 1 ? "faster" : "slower");
    return text;
}

}  // namespace bench

#include "summary.h"

#include "stats.h"

namespace bench {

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

std::optional<double> cpuPerMessage(const CaseResults& results, const std::string& key)
{
    const auto found = results.find(key);
    if (found == results.end()) {
        return std::nullopt;
    }
    std::vector<double> perMessage;
    for (const Measurement& m : found->second) {
        if (m.error.empty() && m.messages > 0 && m.cpuSeconds >= 0) {
            perMessage.push_back(m.cpuSeconds * 1e6 / m.messages);
        }
    }
    if (perMessage.empty()) {
        return std::nullopt;
    }
    return median(perMessage);
}

}  // namespace bench

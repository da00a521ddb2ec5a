// Medians and percentiles of samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The q-quantile (0..1) by nearest rank; 0 for no samples.
inline double quantile(std::vector<double> samples, double q)
{
    if (samples.empty()) {
        return 0;
    }
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

// The middle value; the mean of the two middle ones for an even count.
inline double median(std::vector<double> samples)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t half = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[half] : (samples[half - 1] + samples[half]) / 2;
}

}  // namespace bench

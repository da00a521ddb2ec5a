// Ours against a baseline: how many times faster ours is (below 1: slower).
#pragma once

#include "catalogue.h"
#include "report.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

double speedup(Unit unit, double ours, double baseline);

// Per metric, the median over the rounds of ours' speedup against the baseline
// measured in the same round: pairs taken seconds apart, so that a machine
// whose load drifts between rounds moves both sides of each ratio.
std::optional<std::vector<double>> pairedSpeedups(const CaseResults& results, const Case& c, const std::string& key);

// "2.00x faster" or "1.50x slower".
std::string speedupText(double speedup);

}  // namespace bench

// One implementation's figures over the rounds of a run, for the table and
// the goals alike.
#pragma once

#include "report.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

// The median of each metric over the rounds that worked.
std::optional<std::vector<double>> medians(const CaseResults& results, const Case& c, const std::string& key);

// CPU microseconds per message of a stream case's runs, median over the rounds.
std::optional<double> cpuPerMessage(const CaseResults& results, const std::string& key);

}  // namespace bench

// The performance goals of the library, checked against one run's ratios and
// printed after the table (a report, not a test: nothing fails on a miss).
#pragma once

#include "report.h"

#include <ostream>

namespace bench {

void writeGoals(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results);

}  // namespace bench

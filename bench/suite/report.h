// The table (markdown) and the JSON of one run: medians of the rounds and the
// ratios of ours to each baseline.
#pragma once

#include "catalogue.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// Every measurement of a case, by implementation key, one per round.
using CaseResults = std::map<std::string, std::vector<Measurement>>;

struct RunInfo {
    int rounds = 0;
    bool quick = false;
    Settings settings;
    std::string machine;  // nproc, CPU model, kernel, in one line
    std::string loadAtStart;
    std::string loadAtEnd;
    std::string command;
};

void writeTable(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results,
                const RunInfo& info);
void writeJson(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results,
               const RunInfo& info);

}  // namespace bench

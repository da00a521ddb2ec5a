// The cases of the suite, each with the implementations measured side by side.
#pragma once

#include "measurement.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

enum class Unit {
    PerSecond,  // messages per second: more is better
    Micros,     // time per operation: less is better
    Millis,
    MiB,  // memory: less is better
};

struct Implementation {
    std::string key;  // ours, raw, raw_batched, zmq, sdbus
    std::function<Measurement(const Settings&)> run;
};

struct Case {
    std::string id;
    std::string title;  // markdown
    Unit unit;
    std::vector<std::string> metrics;  // names of Measurement::values
    std::vector<Implementation> implementations;
    // The unit of each metric where they differ; empty: `unit` for all.
    std::vector<Unit> metricUnits = {};
};

// The unit of one metric of a case.
Unit unitOf(const Case& c, std::size_t metric);

std::vector<Case> allCases();

// The column titles of the implementation keys.
std::string implementationTitle(const std::string& key);

}  // namespace bench

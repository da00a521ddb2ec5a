// The cases of the suite, each with the implementations measured side by side.
#pragma once

#include "measurement.h"

#include <functional>
#include <string>
#include <vector>

namespace bench {

enum class Unit {
    PerSecond,  // messages per second: more is better
    Micros,     // time per operation: less is better
    Millis,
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
};

std::vector<Case> allCases();

// The column titles of the implementation keys.
std::string implementationTitle(const std::string& key);

}  // namespace bench

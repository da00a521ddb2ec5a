#include "goals.h"

#include "ratios.h"
#include "summary.h"

#include <cstdio>
#include <limits>
#include <optional>

namespace bench {
namespace {

enum class Measure {
    Speedup,        // ours against the baseline, round by round: at least the bound
    Value,          // the median of ours' metric: at most the bound
    CpuPerMessage,  // ours' CPU µs per message, every process of the run: at most the bound
};

struct Goal {
    const char* text;
    Measure measure;
    std::vector<std::string> caseIds;
    int metric;  // index into the case's metrics; -1: every metric
    double bound;
    const char* baseline = "";  // for a speedup
};

std::vector<std::string> streamCases()
{
    std::vector<std::string> ids;
    for (const char* kind : {"posts_", "inbound_"}) {
        for (const char* size : {"16", "256", "4k", "64k", "1m"}) {
            ids.push_back(std::string(kind) + size);
        }
    }
    return ids;
}

// The ratios of the times to raw are today's, measured side by side, with a
// little room for the noise of one run: what the shared-memory path must not
// make worse. The 64 hosts' aggregate rate (at least 2x today's) is read off
// the fan-in row of two runs, one of today's code: no single run can tell.
const std::vector<Goal>& goals()
{
    static const std::vector<Goal> all = {
        {"posts and inbound texts at every size at least 3x raw's rate", Measure::Speedup, streamCases(), -1, 3, "raw"},
        {"posts and inbound texts at every size at least 2x ZeroMQ's rate", Measure::Speedup, streamCases(), -1, 2,
         "zmq"},
        {"CPU per 16 B message, both processes, at most 0.5 µs",
         Measure::CpuPerMessage,
         {"posts_16", "inbound_16"},
         -1,
         0.5},
        // Today about 1.2x raw's time.
        {"handshake at most 1.25x the time of raw", Measure::Speedup, {"handshake"}, -1, 1 / 1.25, "raw"},
        // Today about 1.75x raw's time.
        {"`Brevane_Init` + `Brevane_UnRegister` at most 1.8x the time of raw",
         Measure::Speedup,
         {"init_cycle"},
         -1,
         1 / 1.8,
         "raw"},
        // Today's inbound texts take about 1.45x raw's time at p50 and p99.
        {"one text every 200 µs: p50 and p99 at most 1.5x raw's",
         Measure::Speedup,
         {"paced_latency"},
         -1,
         1 / 1.5,
         "raw"},
        {"64 hosts posting at once: p99 at most 1.2x raw's", Measure::Speedup, {"fanin_posts"}, 1, 1 / 1.2, "raw"},
        {"memory per connection with traffic at most 2.5 MiB", Measure::Value, {"memory"}, 0, 2.5},
        {"memory per idle connection at most 0.1 MiB", Measure::Value, {"memory"}, 1, 0.1},
    };
    return all;
}

bool covers(const Goal& goal, const std::string& id)
{
    for (const std::string& wanted : goal.caseIds) {
        if (wanted == id) {
            return true;
        }
    }
    return false;
}

// One figure of a goal in one case, scored so that more is better.
struct Figure {
    double score;
    std::string text;
    std::size_t metric;
};

std::string number(double value, const char* unit)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3g%s", value, unit);
    return text;
}

const char* suffix(Unit unit)
{
    switch (unit) {
    case Unit::PerSecond:
        return "/s";
    case Unit::Micros:
        return " µs";
    case Unit::Millis:
        return " ms";
    case Unit::MiB:
        return " MiB";
    }
    return "";
}

std::vector<Figure> figures(const Goal& goal, const Case& c, const CaseResults& results)
{
    std::vector<Figure> out;
    const auto wanted = [&goal](std::size_t m) {
        return goal.metric < 0 || static_cast<std::size_t>(goal.metric) == m;
    };
    switch (goal.measure) {
    case Measure::Speedup:
        if (const auto speedups = pairedSpeedups(results, c, goal.baseline)) {
            for (std::size_t m = 0; m < speedups->size(); ++m) {
                if (wanted(m)) {
                    out.push_back({(*speedups)[m], speedupText((*speedups)[m]), m});
                }
            }
        }
        break;
    case Measure::Value:
        if (const auto values = medians(results, c, "ours")) {
            for (std::size_t m = 0; m < values->size(); ++m) {
                if (wanted(m)) {
                    out.push_back({-(*values)[m], number((*values)[m], suffix(unitOf(c, m))), m});
                }
            }
        }
        break;
    case Measure::CpuPerMessage:
        if (const auto cpu = cpuPerMessage(results, "ours")) {
            out.push_back({-*cpu, number(*cpu, " µs"), 0});
        }
        break;
    }
    return out;
}

double boundScore(const Goal& goal)
{
    return goal.measure == Measure::Speedup ? goal.bound : -goal.bound;
}

}  // namespace

void writeGoals(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results)
{
    out << "\n| goal | furthest from it | met |\n|---|---|---|\n";
    for (const Goal& goal : goals()) {
        std::optional<Figure> worst;
        std::string where;
        for (const Case& c : cases) {
            const auto found = results.find(c.id);
            if (!covers(goal, c.id) || found == results.end()) {
                continue;
            }
            for (const Figure& figure : figures(goal, c, found->second)) {
                if (!worst || figure.score < worst->score) {
                    worst = figure;
                    where = c.id + (c.metrics.size() > 1 ? " " + c.metrics[figure.metric] : std::string());
                }
            }
        }
        if (!worst) {
            continue;  // none of its cases ran
        }
        out << "| " << goal.text << " | " << where << ": " << worst->text << " | "
            << (worst->score >= boundScore(goal) ? "yes" : "no") << " |\n";
    }
}

}  // namespace bench

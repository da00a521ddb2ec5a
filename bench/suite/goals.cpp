/*
 * Holds a fixed list of speed goals and prints one table row for each goal that has results. For a
 * goal, writeGoals walks the cases that covers() accepts, takes their speedups against the goal's
 * baseline and keeps the smallest, so one bad case or metric is enough to miss the goal.
 */
#include "goals.h"

#include "ratios.h"

#include <limits>

namespace bench {
namespace {

struct Goal {
    const char* text;
    std::vector<std::string> caseIds;  // empty: every case
    const char* baseline;
    int metric;  // index into the case's metrics; -1: every metric
    // A limit on time is stored as its inverse: at most 1.15x the time means a speedup of at least
    // 1 / 1.15, about 0.87.
    double minimumSpeedup;
};

const std::vector<Goal>& goals()
{
    static const std::vector<std::string> streams = {"posts_16", "posts_256", "posts_4k", "posts_64k",
                                                     "posts_1m", "inbound_16", "inbound_64k"};
    // Metric 1 is the p99 of the fan-in cases, as percentiles() puts p50 first. Rows are printed
    // in the order of this list.
    static const std::vector<Goal> all = {
        {"handshake at most 1.15x the time of raw", {"handshake"}, "raw", -1, 1 / 1.15},
        {"64 hosts posting at once: p99 at most 1.2x raw", {"fanin_posts"}, "raw", 1, 1 / 1.2},
        {"64 hosts handshaking at once: p99 at most 1.2x raw", {"fanin_handshakes"}, "raw", 1, 1 / 1.2},
        {"`Brevane_Init` + `Brevane_UnRegister` at most 1.1x raw", {"init_cycle"}, "raw", -1, 1 / 1.1},
        {"posts and inbound texts at least 0.95x raw's rate at every size", streams, "raw", -1, 0.95},
        {"posts and inbound texts of 16 B and 256 B at least 2x ZeroMQ", {"posts_16", "posts_256", "inbound_16"}, "zmq",
         -1, 2},
        {"posts and inbound texts of 4 KiB and more at least 1.2x ZeroMQ",
         {"posts_4k", "posts_64k", "posts_1m", "inbound_64k"}, "zmq", -1, 1.2},
        {"every case at least 2x faster than sd-bus", {}, "sdbus", -1, 2},
        {"no case slower than ZeroMQ", {}, "zmq", -1, 1},
    };
    return all;
}

bool covers(const Goal& goal, const std::string& id)
{
    if (goal.caseIds.empty()) {
        return true;
    }
    for (const std::string& wanted : goal.caseIds) {
        if (wanted == id) {
            return true;
        }
    }
    return false;
}

}  // namespace

void writeGoals(std::ostream& out, const std::vector<Case>& cases, const std::map<std::string, CaseResults>& results)
{
    out << "\n| goal | furthest from it | met |\n|---|---|---|\n";
    for (const Goal& goal : goals()) {
        double worst = std::numeric_limits<double>::infinity();
        std::string where;
        for (const Case& c : cases) {
            const auto found = results.find(c.id);
            if (!covers(goal, c.id) || found == results.end()) {
                continue;
            }
            // A case without speedups against this baseline is left out, not counted as a miss.
            const auto speedups = pairedSpeedups(found->second, c, goal.baseline);
            if (!speedups) {
                continue;
            }
            for (std::size_t m = 0; m < speedups->size(); ++m) {
                // With speedups of 1.02 for posts_16 and 0.91 for posts_64k, the 0.95 goal reports
                // posts_64k and "no". The metric's name is added only where a case has more than
                // one.
                if ((goal.metric < 0 || static_cast<std::size_t>(goal.metric) == m) && (*speedups)[m] < worst) {
                    worst = (*speedups)[m];
                    where = c.id + (speedups->size() > 1 ? " " + c.metrics[m] : std::string());
                }
            }
        }
        if (where.empty()) {
            continue;  // none of its cases ran
        }
        out << "| " << goal.text << " | " << where << ": " << speedupText(worst) << " | "
            << (worst >= goal.minimumSpeedup ? "yes" : "no") << " |\n";
    }
}

}  // namespace bench

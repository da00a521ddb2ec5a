#include "measurement.h"

#include "stats.h"

namespace bench {

Measurement percentiles(const std::vector<double>& seconds, double unit)
{
    for (double sample : seconds) {
        if (!(sample >= 0)) {
            return failed("a sample is missing");
        }
    }
    if (seconds.empty()) {
        return failed("no samples");
    }
    Measurement m;
    m.values = {quantile(seconds, 0.5) * unit, quantile(seconds, 0.99) * unit};
    return m;
}

}  // namespace bench

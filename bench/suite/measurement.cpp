/*
 * Turns raw stream rates and timing samples into a Measurement, or into a failed one when the
 * input is unusable.
 */
#include "measurement.h"

#include "stats.h"
#include "stream_meter.h"

namespace bench {

Measurement streamMeasurement(const StreamRate& rate, const char* whyFailed)
{
    if (rate.perSecond < 0) {
        return failed(whyFailed);
    }
    Measurement m;
    m.values = {rate.perSecond};
    m.messages = rate.messages;
    return m;
}

Measurement percentiles(const std::vector<double>& seconds, double unit)
{
    for (double sample : seconds) {
        // Negated so that NaN is refused as well as the -1 that SharedDoubles puts in unwritten
        // slots.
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

// The peer process of the Windows two-process ring test: reads one line
// "<region token> <data bell token> <space bell token>" naming the handles its
// parent duplicated into it, takes them over, consumes the test traffic and
// prints "done <code>" (0: every body came, in order, without a lost wake-up).
#include "two_process_traffic.h"

#include <cstdio>

int main()
{
    unsigned long long region = 0;
    unsigned long long dataBell = 0;
    unsigned long long spaceBell = 0;
    if (std::scanf("%llu %llu %llu", &region, &dataBell, &spaceBell) != 3) {
        std::printf("done 9\n");
        return 1;
    }
    using namespace RingTest;
    const PeerLink parent{};  // not needed to take handles over on Windows
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    SeamError error = SeamError::Failed;
    SharedRegion shared = SharedRegion::Adopt(parent, region, RegionSize(kTrafficCapacity), deadline, error);
    Doorbell data = Doorbell::Adopt(parent, dataBell, deadline, error);
    Doorbell space = Doorbell::Adopt(parent, spaceBell, deadline, error);
    RingView view;
    int code = 10;
    if (shared && data && space && RingView::Attach(shared.Base(), shared.size(), view)) {
        RingConsumer consumer(view, kTrafficMaxBody);
        code = ConsumeTraffic(consumer, data, space);
    }
    std::printf("done %d\n", code);
    std::fflush(stdout);
    return code;
}

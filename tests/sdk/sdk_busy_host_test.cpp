// Brevane_UnRegister and Brevane_Init while eight host threads post and
// handshake, against a service that answers, one that stops reading and one
// that never answers: each returns within a few of the wait limits of the calls
// it overlaps, however busy the other threads keep the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "VeltrosaSDK.h"
#include "e2e_support.h"
#include "loaded_sdk.h"
#include "scoped_runtime_dir.h"

using namespace E2E;
using Clock = std::chrono::steady_clock;

namespace {

// A post or a handshake gives up after this long; the two exports may wait for
// the ones in flight and make one post of their own.
constexpr auto kWaitLimit = 1000ms;
constexpr auto kBound = 3 * kWaitLimit;

extern "C" void IgnoreBusyText(char*, int) {}

struct BusyService {
    const char* name;
    std::vector<std::string> options;
    const char* command;  // given to the service before the host starts; null for none
};

class SdkBusyHost : public ::testing::TestWithParam<BusyService> {};

TEST_P(SdkBusyHost, UnRegisterAndInitReturnWhileEightThreadsPostAndHandshake)
{
    const BusyService row = GetParam();
    TestSupport::ScopedRuntimeDir runtimeDir;
    // Not --quiet: its item lines, which nobody reads, fill its output until
    // it stops reading its peers.
    Service service(row.options);
    if (row.command != nullptr) {
        ASSERT_TRUE(service.Command(row.command));
    }
    LoadedSdk sdk;
    std::string error;
    ASSERT_TRUE(sdk.Load(SdkLibraryPath(), error)) << error;
    ASSERT_EQ(sdk.init(), BREVANE_OK);

    // The threads also stop by themselves, so that an export that waits for
    // them to stop shows as slow instead of hanging the test.
    const auto threadsEnd = Clock::now() + 20s;
    std::atomic<bool> stop{false};
    const std::string text(32 * 1024, 'p');
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!stop && Clock::now() < threadsEnd) {
                if (i % 2 == 0) {
                    (void)sdk.sendMsg(text.data(), static_cast<int>(text.size()));
                } else {
                    (void)sdk.registerHost("busy", 4, IgnoreBusyText);
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);  // every thread is inside a call by now

    // Each round: an UnRegister, an Init on another thread while it runs, and
    // an Init after it (which starts a client when the other Init came first).
    Clock::duration slowestUnRegister{}, slowestInit{};
    for (int round = 0; round < 4; ++round) {
        Clock::duration overlappingInit{};
        std::thread overlapping([&sdk, &overlappingInit] {
            std::this_thread::sleep_for(5ms);
            const auto start = Clock::now();
            EXPECT_EQ(sdk.init(), BREVANE_OK);
            overlappingInit = Clock::now() - start;
        });
        const auto start = Clock::now();
        sdk.unregister();
        const auto unregistered = Clock::now();
        overlapping.join();
        const auto afterStart = Clock::now();
        EXPECT_EQ(sdk.init(), BREVANE_OK);
        const auto initialised = Clock::now();
        slowestUnRegister = std::max(slowestUnRegister, unregistered - start);
        slowestInit = std::max({slowestInit, overlappingInit, initialised - afterStart});
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    sdk.unregister();
    (void)sdk.Unload(SdkLibraryPath());

    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    RecordProperty("slowest_unregister_ms", std::to_string(ms(slowestUnRegister)));
    RecordProperty("slowest_init_ms", std::to_string(ms(slowestInit)));
    std::printf("%s: slowest UnRegister %.1f ms, slowest Init %.1f ms\n", row.name, ms(slowestUnRegister),
                ms(slowestInit));
    EXPECT_LT(ms(slowestUnRegister), ms(kBound));
    EXPECT_LT(ms(slowestInit), ms(kBound));
}

INSTANTIATE_TEST_SUITE_P(Services, SdkBusyHost,
                         ::testing::Values(BusyService{"Answering", {"--quiet"}, nullptr},
                                           BusyService{"NotReading", {}, nullptr},
                                           BusyService{"NeverAnswering", {"--quiet"}, "answer none"}),
                         [](const ::testing::TestParamInfo<BusyService>& row) { return std::string(row.param.name); });

}  // namespace

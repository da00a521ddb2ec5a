// The real library loaded into this process, with Register, SendMsg, inbound
// texts, service notices and UnRegister overlapping from several threads. Run
// under ASan+UBSan and TSan, it shows the unlocked fields made safe.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VeltrosaSDK.h"
#include "e2e_support.h"
#include "loaded_sdk.h"
#include "scoped_runtime_dir.h"

using namespace E2E;

namespace {

// The callbacks below are plain C functions without a context argument, so the library and the
// counters they use live at file scope.
LoadedSdk sdk;
std::atomic<int> received{0};
std::atomic<int> badTexts{0};
std::atomic<int> logLines{0};

extern "C" void CountLog(int, const char*, const char*, ...)
{
    ++logLines;
}

void Check(char* data, int len)
{
    // The length is tested first, so six bytes are compared only when len is exactly 6. data[len]
    // is then the byte at index 6, a terminating zero that len does not count.
    if (len != 6 || std::string(data, 6) != std::string("stress", 6) || data[len] != '\0') {
        ++badTexts;
    }
    ++received;
}

extern "C" void ReceiveA(char* data, int len)
{
    Check(data, len);
}

extern "C" void ReceiveAndLeave(char* data, int len)
{
    Check(data, len);
    sdk.unregister();  // from inside the delivery, while other threads use the SDK
}

}  // namespace

TEST(SdkStress, OverlappingRegisterSendInboundAndUnRegister)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    Service service({"--quiet"});
    std::string error;
    ASSERT_TRUE(sdk.Load(SdkLibraryPath(), error)) << error;
    ASSERT_EQ(sdk.logRegister(CountLog), BREVANE_OK);

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    auto expectIn = [&unexpected](int result, std::initializer_list<int> allowed) {
        for (int one : allowed) {
            if (result == one) {
                return;
            }
        }
        ++unexpected;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
            expectIn(sdk.init(), {BREVANE_OK});
            expectIn(sdk.registerHost("lifecycle", 9, i % 3 == 0 ? ReceiveAndLeave : ReceiveA),
                     {BREVANE_OK, BREVANE_ERR_NO_MODULE});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            sdk.unregister();
        }
        stop = true;
    });
    threads.emplace_back([&] {
        while (!stop) {
            expectIn(sdk.sendMsg("payload", 7), {BREVANE_OK, BREVANE_ERR_IPC});
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            expectIn(sdk.registerHost("other", 5, ReceiveA), {BREVANE_OK, BREVANE_ERR_NO_MODULE});
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            expectIn(sdk.init(), {BREVANE_OK});
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Inbound texts and service-connect notices, from the service in another process.
    int commands = 0;
    while (!stop) {
        const std::string command = ++commands % 10 == 0 ? "notify 0x960000" : "send 0x960000 " + Hex("stress");
        (void)service.Command(command);  // fails while no client listens
    }
    for (auto& thread : threads) {
        thread.join();
    }
    sdk.unregister();
    RecordProperty("texts_received", received.load());
    RecordProperty("service_commands", commands);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(badTexts.load(), 0);
    EXPECT_GT(received.load(), 0);
    EXPECT_GT(logLines.load(), 0);

    EXPECT_TRUE(sdk.Unload(SdkLibraryPath())) << "the library stayed loaded";
}

// VeltrosaSDK.dll and the service among squatters: a process that took, before
// them, every name of the pool's holds and of the endpoints that another user
// could work out (name_squatter.cpp). Init and the service's listen must not
// care; what a process of our user holds in the pool costs the slots it holds,
// and no more. Every process in the Wine prefix that loads the DLL shares the
// pool word, so these tests run one at a time.
#include "scoped_runtime_dir.h"
#include "sdk_host_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace SdkHost;

namespace {

class Squatter {
public:
    explicit Squatter(const std::vector<std::string>& extra = {}) : process_(Argv(extra))
    {
        EXPECT_EQ(process_.ReadLine(kLineTimeout), std::string("squatting"));
    }
    ~Squatter()
    {
        process_.CloseInput();
        EXPECT_EQ(process_.Wait(60s), 0);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

private:
    static std::vector<std::string> Argv(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{TestSupport::ExecutableDir() + "/windows_name_squatter",
                                      TestSupport::ExecutableDir() + "/VeltrosaSDK.dll"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    ChildProcess process_;
};

class DllSquatterTest : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;

    // Register, a text out and one in: the host and the service found each other.
    static void ExpectTraffic(Host& host, Service& service, const std::string& moduleId)
    {
        host.ExpectResult("register windows-host", "REGISTER 0");
        host.ExpectResult("send hello", "SEND 0");
        service.Command("send " + moduleId + " 6869");
        const std::vector<std::string> delivered = host.ReadUntil("LEAVE");
        EXPECT_NE(std::find(delivered.begin(), delivered.end(), "ENTER hi"), delivered.end());
    }
};

}  // namespace

TEST_F(DllSquatterTest, NamesAnyoneCanComputeCostNoSlot)
{
    Squatter squatter;
    Host host;
    host.Start(0, 1);
    Service service;
    ExpectTraffic(host, service, "0x960000");
    Host second;
    second.Start(1, 3);
    second.Finish();
    host.Finish();
}

// A process of our user that holds slots 0 and 1 and the endpoint of slot 2's
// module ID costs those three slots: the host passes over 2 and takes 3.
TEST_F(DllSquatterTest, WhatAProcessOfOurUserHoldsCostsThoseSlotsAlone)
{
    Squatter squatter({"2", "0x980000"});
    Host host;
    host.Start(3, 0xB);
    Service service;
    ExpectTraffic(host, service, "0x990000");
    host.Finish();
}

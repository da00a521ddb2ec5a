// A fresh SDK object per test, its log lines captured, the fake IPC client
// reset and a runtime directory of its own for the pool word.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeltrosaSdkImpl.h"
#include "fake_ipc_client.h"
#include "log_capture.h"
#include "pool_neighbours.h"
#include "scoped_runtime_dir.h"

namespace SdkTest {

// What the host's message callbacks received.
struct Received {
    int callback = 0;  // 1 or 2: which host callback
    std::string text;
    bool nullPointer = false;
    bool terminated = false;  // a zero byte followed the counted bytes
    const char* pointer = nullptr;  // where the host was given the bytes
};

std::vector<Received> ReceivedTexts();
extern "C" void HostReceive(char* data, int len);
extern "C" void HostReceiveOther(char* data, int len);

// Called from HostReceive after recording (for re-entry tests); null to stop.
using ReceiveHook = void (*)();
void SetReceiveHook(ReceiveHook hook);

class SdkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The shared word, every set bit a slot that a live neighbour holds.
    PoolTest::PoolNeighbours& Word() { return neighbours_; }
    // Delivers an inbound item with msgId and dataLen bytes at data.
    bool Deliver(std::int32_t msgId, const char* data, std::int32_t dataLen);
    // Init, then Register "abc" answered with 1; clears lines and records.
    void InitAndRegister();

    TestSupport::ScopedRuntimeDir runtimeDir_;
    PoolTest::PoolNeighbours neighbours_;
    std::unique_ptr<BrevaneSDK::VeltrosaSdkImpl> sdk_;
};

// The SDK object under test, for hooks that re-enter it.
extern BrevaneSDK::VeltrosaSdkImpl* activeSdk;

}  // namespace SdkTest

#include "sdk_fixture.h"

namespace SdkTest {
namespace {

std::mutex receivedMutex;
std::vector<Received> received;
std::atomic<ReceiveHook> receiveHook{nullptr};

void Record(int which, char* data, int len)
{
    Received one;
    one.callback = which;
    one.nullPointer = data == nullptr;
    one.pointer = data;
    if (data != nullptr && len >= 0) {
        one.text.assign(data, static_cast<std::size_t>(len));
        // Reads one byte past the counted text, so the sender must supply len + 1 readable bytes.
        one.terminated = data[len] == '\0';
    }
    {
        std::lock_guard<std::mutex> lock(receivedMutex);
        received.push_back(one);
    }
    // The lock is released by now; a hook that re-enters and causes another Record would otherwise
    // block on the same mutex.
    if (ReceiveHook hook = receiveHook.load()) {
        hook();
    }
}

}  // namespace

BrevaneSDK::VeltrosaSdkImpl* activeSdk = nullptr;

std::vector<Received> ReceivedTexts()
{
    std::lock_guard<std::mutex> lock(receivedMutex);
    return received;
}

extern "C" void HostReceive(char* data, int len)
{
    Record(1, data, len);
}

extern "C" void HostReceiveOther(char* data, int len)
{
    Record(2, data, len);
}

void SetReceiveHook(ReceiveHook hook)
{
    receiveHook.store(hook);
}

void SdkTest::SetUp()
{
    FakeIPC::Reset();
    SetLogHook(nullptr);
    SetReceiveHook(nullptr);
    {
        std::lock_guard<std::mutex> lock(receivedMutex);
        received.clear();
    }
    sdk_ = std::make_unique<BrevaneSDK::VeltrosaSdkImpl>();
    activeSdk = sdk_.get();
    sdk_->SetLogCallback(CaptureLog);
    ClearCapturedLines();
}

void SdkTest::TearDown()
{
    SetLogHook(nullptr);
    SetReceiveHook(nullptr);
    activeSdk = nullptr;
    sdk_.reset();  // UnInit and the pool word's detach, before the directory goes
    FakeIPC::Reset();
}

bool SdkTest::Deliver(std::int32_t msgId, const char* data, std::int32_t dataLen)
{
    TagIPCMessageItem item;
    item.dstModuleId = msgId & ~0xFFFF;
    item.srcModuleId = 0x860000;
    item.msgId = msgId;
    item.data = const_cast<char*>(data);
    item.dataLen = dataLen;
    return FakeIPC::DeliverToLive(item);
}

void SdkTest::InitAndRegister()
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        FakeIPC::Recorded().replier = FakeIPC::AnswerBytes("\x01");
    }
    ASSERT_EQ(sdk_->Register("abc", HostReceive), BREVANE_OK);
    ClearCapturedLines();
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    FakeIPC::Recorded().requests.clear();
    FakeIPC::Recorded().posts.clear();
}

}  // namespace SdkTest

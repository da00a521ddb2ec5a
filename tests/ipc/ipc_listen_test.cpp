// IPCMessageClient::Listen: the listen that returns why it cannot instead of
// throwing, with the same outcomes as the throwing constructor.
#include "IPCMessage.h"
#include "scoped_runtime_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

namespace {

using ListenError = IPCMessageClient::ListenError;

constexpr int kSelf = 0x960000;
constexpr int kOther = 0x970000;

// The error the constructor's exception carries for the same endpoint, or
// none when it did not throw.
std::error_code ConstructorError(int moduleId)
{
    try {
        IPCMessageClient client(moduleId, false, false);
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

class IpcListen : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;
};

TEST_F(IpcListen, FreeEndpointGivesAClientAndNoError)
{
    ListenError error = ListenError::Failed;
    std::unique_ptr<IPCMessageClient> client = IPCMessageClient::Listen(kSelf, error);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(error, ListenError::None);
    EXPECT_EQ(client->ModuleId(), kSelf);
    client->Start();
    // It listens: a second client reaches it.
    ListenError otherError = ListenError::Failed;
    std::unique_ptr<IPCMessageClient> other = IPCMessageClient::Listen(kOther, otherError);
    ASSERT_NE(other, nullptr);
    TagIPCMessageItem item;
    item.dstModuleId = kSelf;
    item.srcModuleId = kOther;
    item.msgId = kSelf + 1;
    EXPECT_TRUE(other->PostIPCMessage(item));
}

TEST_F(IpcListen, EndpointInUseIsReturnedNotThrown)
{
    ListenError error = ListenError::Failed;
    std::unique_ptr<IPCMessageClient> first = IPCMessageClient::Listen(kSelf, error);
    ASSERT_NE(first, nullptr);

    error = ListenError::None;
    EXPECT_EQ(IPCMessageClient::Listen(kSelf, error), nullptr);
    EXPECT_EQ(error, ListenError::InUse);
    EXPECT_EQ(ConstructorError(kSelf), std::errc::address_in_use);

    // Refused attempts leave the endpoint to the first; once it is gone the
    // endpoint can be had again.
    first.reset();
    error = ListenError::Failed;
    EXPECT_NE(IPCMessageClient::Listen(kSelf, error), nullptr);
    EXPECT_EQ(error, ListenError::None);
}

#if !defined(_WIN32)
TEST_F(IpcListen, EndpointDirectoryOpenToOthersIsReturnedNotThrown)
{
    const std::string directory = runtimeDir_.Path() + "/veltrosa";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    ListenError error = ListenError::None;
    EXPECT_EQ(IPCMessageClient::Listen(kSelf, error), nullptr);
    EXPECT_EQ(error, ListenError::BadDirectory);
    EXPECT_EQ(ConstructorError(kSelf), std::errc::permission_denied);
}
#endif

}  // namespace

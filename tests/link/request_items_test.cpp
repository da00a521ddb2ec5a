// The message catalogue, the request items and their bodies.
#include <gtest/gtest.h>

#include <cstring>

#include "message_catalogue.h"
#include "module_pool.h"
#include "request_items.h"

using namespace BrevaneSDK;

TEST(RequestItems, FreshItemHoldsTheDefaults)
{
    const TagIPCMessageItem item;
    EXPECT_EQ(item.dstModuleId, -1);
    EXPECT_EQ(item.srcModuleId, -1);
    EXPECT_EQ(item.msgId, -1);
    EXPECT_EQ(item.syncMsgId, -1);
    EXPECT_EQ(item.reserved, -1);
    EXPECT_EQ(item.tickCount, 0u);
    EXPECT_EQ(item.dataLen, 0);
    EXPECT_EQ(item.data, nullptr);
    EXPECT_EQ(item.itemFlag, 0);
}

TEST(RequestItems, ConnectBodyCarriesNamePidAndVersion)
{
    const std::string body = ConnectBody("abc", 4242);
    EXPECT_EQ(body, "abc 4242 1.0.0.6\n");
    EXPECT_EQ(body.size(), 17u);
    EXPECT_EQ(ConnectBodyLength(3, 4242), 17u);
    const TagIPCMessageItem item = MakeConnectRequest(0x960000, body, 77);
    EXPECT_EQ(item.dataLen, 18);
    EXPECT_EQ(item.data, body.data());
    EXPECT_EQ(item.data[17], '\0');
}

TEST(RequestItems, DisconnectBodyCarriesNameAndPid)
{
    const std::string body = DisconnectBody("abc", 4242);
    EXPECT_EQ(body, "abc 4242\n");
    EXPECT_EQ(MakePost(0x960000, MSG_BREVANE_DISCONNECT_SERVER_MSG, body).dataLen, 10);
    EXPECT_EQ(DisconnectBody("", 4242), " 4242\n");
}

TEST(RequestItems, PidIsPlainDecimalDigits)
{
    EXPECT_EQ(ConnectBody("n", 123456), "n 123456 1.0.0.6\n");
    EXPECT_EQ(DisconnectBody("n", 4294967295u), "n 4294967295\n");
    EXPECT_EQ(ConnectBody("n", 0), "n 0 1.0.0.6\n");
    EXPECT_EQ(ConnectBodyLength(1, 4294967295u), ConnectBody("n", 4294967295u).size());
}

TEST(RequestItems, NameBytesGoInUnchanged)
{
    const std::string name("a b\n\0c", 6);
    EXPECT_EQ(ConnectBody(name, 1), name + " 1 1.0.0.6\n");
}

struct RequestRow {
    const char* name;
    TagIPCMessageItem item;
    std::int32_t msgId;
    std::int32_t syncMsgId;
    std::uint32_t tickCount;
};

TEST(RequestItems, FieldsOfTheThreeRequests)
{
    const std::string body = "xyz";
    const RequestRow rows[] = {
        {"connect", MakeConnectRequest(0x970000, body, 0xFFFFFFF0u), 0x860001, 0x860001, 0xFFFFFFF0u},
        {"disconnect", MakePost(0x970000, MSG_BREVANE_DISCONNECT_SERVER_MSG, body), 0x860002, -1, 0},
        {"send", MakePost(0x970000, MSG_BREVANE_SEND_MSG, body), 0x860003, -1, 0},
    };
    for (const RequestRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.item.dstModuleId, 0x860000);
        EXPECT_EQ(row.item.srcModuleId, 0x970000);
        EXPECT_EQ(row.item.msgId, row.msgId);
        EXPECT_EQ(row.item.syncMsgId, row.syncMsgId);
        EXPECT_EQ(row.item.reserved, -1);
        EXPECT_EQ(row.item.tickCount, row.tickCount);
        EXPECT_EQ(row.item.dataLen, 4);
        EXPECT_EQ(row.item.data, body.data());
        EXPECT_EQ(row.item.itemFlag, 1);
    }
}

TEST(RequestItems, EmptySendTextIsOneZeroByte)
{
    const std::string text;
    const TagIPCMessageItem item = MakePost(0x960000, MSG_BREVANE_SEND_MSG, text);
    EXPECT_EQ(item.dataLen, 1);
    ASSERT_NE(item.data, nullptr);
    EXPECT_EQ(item.data[0], '\0');
}

// The body and its zero byte must fit one item of the IPC library, whatever
// checks it: Register, the handshake, SendMsg.
TEST(RequestItems, BodyFitsOneItemWithItsZeroByte)
{
    EXPECT_TRUE(BodyFits(0));
    EXPECT_TRUE(BodyFits(64u * 1024 * 1024 - 1));
    EXPECT_FALSE(BodyFits(64u * 1024 * 1024));
    EXPECT_FALSE(BodyFits(2147483646u));
    EXPECT_FALSE(BodyFits(SIZE_MAX));
}

// The connect body grows with the process ID: a name that fits with a short
// one does not with a longer one.
TEST(RequestItems, ConnectBodyThatFitsWithAShortProcessIdNeedNotWithALongerOne)
{
    const std::size_t name = 64u * 1024 * 1024 - std::strlen(" 9 1.0.0.6\n") - 1;
    EXPECT_TRUE(BodyFits(ConnectBodyLength(name, 9)));
    EXPECT_FALSE(BodyFits(ConnectBodyLength(name, 10)));
    EXPECT_FALSE(BodyFits(ConnectBodyLength(name, 4294967295u)));
}

TEST(Catalogue, IdsOfServiceAndModules)
{
    EXPECT_EQ(BREVANE_SERVICE_MODULE_ID, 0x860000);
    EXPECT_EQ(MSG_BREVANE_CONNECT_SERVER_MSG, 0x860001);
    EXPECT_EQ(MSG_BREVANE_DISCONNECT_SERVER_MSG, 0x860002);
    EXPECT_EQ(MSG_BREVANE_SEND_MSG, 0x860003);
    EXPECT_EQ(ServerInfoMsgId(ModuleIdForSlot(0)), 0x960001);
    EXPECT_EQ(ServerConnectMsgId(ModuleIdForSlot(0)), 0x960002);
    EXPECT_EQ(ServerInfoMsgId(ModuleIdForSlot(63)), 0xD50001);
    EXPECT_EQ(ServerConnectMsgId(ModuleIdForSlot(63)), 0xD50002);
    EXPECT_STREQ(sdkVersion, "1.0.0.6");
}

TEST(Catalogue, ModuleIdsOfEverySlot)
{
    EXPECT_EQ(ModuleIdForSlot(0), 9830400);
    EXPECT_EQ(ModuleIdForSlot(1), 9895936);
    EXPECT_EQ(ModuleIdForSlot(63), 13959168);
    for (int slot = 0; slot < kPoolSlots; ++slot) {
        EXPECT_GT(ModuleIdForSlot(slot), 0);
        EXPECT_EQ(ModuleIdForSlot(slot) & 0xFFFF, 0);
        EXPECT_NE(ModuleIdForSlot(slot), BREVANE_SERVICE_MODULE_ID);
    }
}

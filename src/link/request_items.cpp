#include "request_items.h"

#include "message_catalogue.h"

namespace BrevaneSDK {
namespace {

std::size_t DecimalDigits(std::uint32_t value) noexcept
{
    // Starts at one so that 0 counts as one digit; 4821 takes three divisions and gives 4.
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The length bytes of the body at data, counted with the zero byte after them.
TagIPCMessageItem MakeRequest(std::int32_t moduleId, std::int32_t msgId, const char* data, std::size_t length) noexcept
{
    TagIPCMessageItem item;
    item.dstModuleId = BREVANE_SERVICE_MODULE_ID;
    item.srcModuleId = moduleId;
    item.msgId = msgId;
    item.data = const_cast<char*>(data);  // the IPC client only reads it
    item.dataLen = static_cast<std::int32_t>(ItemDataLength(length));
    item.itemFlag = 1;
    return item;
}

// std::string keeps the zero byte after its last character, and data() is
// never null, even when empty.
TagIPCMessageItem MakeRequest(std::int32_t moduleId, std::int32_t msgId, const std::string& body) noexcept
{
    return MakeRequest(moduleId, msgId, body.data(), body.size());
}

}  // namespace

std::string ConnectBody(const std::string& clientName, std::uint32_t processId)
{
    std::string body;
    body.reserve(ConnectBodyLength(clientName.size(), processId));
    body.append(clientName);
    body.push_back(' ');
    body.append(std::to_string(processId));
    body.push_back(' ');
    body.append(sdkVersion);
    body.push_back('\n');
    return body;
}

std::string DisconnectBody(const std::string& clientName, std::uint32_t processId)
{
    std::string body;
    body.reserve(clientName.size() + 2 + DecimalDigits(processId));
    body.append(clientName);
    body.push_back(' ');
    body.append(std::to_string(processId));
    body.push_back('\n');
    return body;
}

std::size_t ConnectBodyLength(std::size_t nameLength, std::uint32_t processId) noexcept
{
    // Must match what ConnectBody appends, since callers check the size before building: a 3-byte
    // name with process ID 4821 gives 3 + 1 + 4 + 1 + 7 + 1 = 17.
    return nameLength + 1 + DecimalDigits(processId) + 1 + (sizeof(sdkVersion) - 1) + 1;
}

TagIPCMessageItem MakeConnectRequest(std::int32_t moduleId, const std::string& body, std::uint32_t tickCount) noexcept
{
    TagIPCMessageItem item = MakeRequest(moduleId, MSG_BREVANE_CONNECT_SERVER_MSG, body);
    // Only the synchronous request sets this field and the tick count; the one-way makers leave
    // both as constructed.
    item.syncMsgId = item.msgId;
    item.tickCount = tickCount;
    return item;
}

TagIPCMessageItem MakePost(std::int32_t moduleId, std::int32_t msgId, const std::string& body) noexcept
{
    return MakeRequest(moduleId, msgId, body);
}

TagIPCMessageItem MakeTextPost(std::int32_t moduleId, std::int32_t msgId, const char* text, std::size_t length) noexcept
{
    return MakeRequest(moduleId, msgId, text, length);
}

}  // namespace BrevaneSDK

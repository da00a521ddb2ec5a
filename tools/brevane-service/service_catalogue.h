// The module and message IDs the Brevane service listens on and sends to.
#pragma once

#include <cstdint>

namespace BrevaneService {

constexpr std::int32_t kServiceModuleId = 0x860000;
constexpr std::int32_t MSG_BREVANE_CONNECT_SERVER_MSG = kServiceModuleId + 1;     // request
constexpr std::int32_t MSG_BREVANE_DISCONNECT_SERVER_MSG = kServiceModuleId + 2;  // post
constexpr std::int32_t MSG_BREVANE_SEND_MSG = kServiceModuleId + 3;               // post

// brevane-service --command: a request to the service carrying one command
// line; the answer is the text the command prints (its done or error line).
// Not part of the SDK's catalogue: the tool's own.
constexpr std::int32_t kServiceCommandMsgId = kServiceModuleId + 0xf0;

// Sent to a client module: its module ID plus these.
constexpr std::int32_t kServerInfoOffset = 1;     // MSG_BREVANE_SERVER_INFO_MSG, a text
constexpr std::int32_t kServerConnectOffset = 2;  // MSG_BREVANE_SERVER_CONNECT_MSG, a notice

// Clients take their module IDs from a 64-slot pool: (slot + 150) << 16. The
// transport cannot list its endpoints on every platform, so the service finds
// live clients by trying these.
constexpr int kClientSlots = 64;

constexpr std::int32_t ClientModuleId(int slot)
{
    return (slot + 150) << 16;
}

// The catalogue name of a message the service receives, "UNKNOWN" for others.
constexpr const char* ReceivedMessageName(std::int32_t msgId)
{
    switch (msgId) {
    case MSG_BREVANE_CONNECT_SERVER_MSG:
        return "MSG_BREVANE_CONNECT_SERVER_MSG";
    case MSG_BREVANE_DISCONNECT_SERVER_MSG:
        return "MSG_BREVANE_DISCONNECT_SERVER_MSG";
    case MSG_BREVANE_SEND_MSG:
        return "MSG_BREVANE_SEND_MSG";
    default:
        return "UNKNOWN";
    }
}

}  // namespace BrevaneService

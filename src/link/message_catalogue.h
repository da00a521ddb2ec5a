// The module and message IDs exchanged with the Brevane service, and the
// compiled-in constants of the link.
#pragma once

#include <cstdint>

namespace BrevaneSDK {

inline constexpr std::int32_t BREVANE_SERVICE_MODULE_ID = 0x860000;

// Received by the service.
inline constexpr std::int32_t MSG_BREVANE_CONNECT_SERVER_MSG = BREVANE_SERVICE_MODULE_ID + 1;
inline constexpr std::int32_t MSG_BREVANE_DISCONNECT_SERVER_MSG = BREVANE_SERVICE_MODULE_ID + 2;
inline constexpr std::int32_t MSG_BREVANE_SEND_MSG = BREVANE_SERVICE_MODULE_ID + 3;

// Received by a client module: its module ID plus these indices.
inline constexpr std::int32_t kServerInfoIndex = 1;     // MSG_BREVANE_SERVER_INFO_MSG
inline constexpr std::int32_t kServerConnectIndex = 2;  // MSG_BREVANE_SERVER_CONNECT_MSG

constexpr std::int32_t ServerInfoMsgId(std::int32_t moduleId) noexcept
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(moduleId) + kServerInfoIndex);
}

constexpr std::int32_t ServerConnectMsgId(std::int32_t moduleId) noexcept
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(moduleId) + kServerConnectIndex);
}

// The handshake waits this long for the service's answer.
inline constexpr unsigned int kConnectWaitLimit = 1000;

// The version text, sent in the connect body and returned by Brevane_Version.
inline constexpr char sdkVersion[] = "1.0.0.6";

}  // namespace BrevaneSDK

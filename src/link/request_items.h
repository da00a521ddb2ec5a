// Building the items and bodies the SDK sends to the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "IPCMessage.h"
#include "message_catalogue.h"

namespace BrevaneSDK {

// "<name> <pid> <version>\n"
std::string ConnectBody(const std::string& clientName, std::uint32_t processId);

// "<name> <pid>\n"
std::string DisconnectBody(const std::string& clientName, std::uint32_t processId);

// True when a body of this many bytes plus its zero byte fits in dataLen.
constexpr bool BodyFits(std::size_t bodyLength) noexcept
{
    return bodyLength < static_cast<std::size_t>(INT32_MAX);
}

// True when the IPC library can carry a body of this many bytes plus its zero byte.
constexpr bool ItemCarries(std::size_t bodyLength) noexcept
{
    return bodyLength < static_cast<std::size_t>(kMaxItemDataLen);
}

// Length of the connect body for an identity text of nameLength bytes.
std::size_t ConnectBodyLength(std::size_t nameLength, std::uint32_t processId) noexcept;

// The synchronous connect request carrying body. body must outlive the item
// and BodyFits(body.size()) must hold.
TagIPCMessageItem MakeConnectRequest(std::int32_t moduleId, const std::string& body, std::uint32_t tickCount) noexcept;

// A one-way post (disconnect or send) of msgId carrying body; the same
// conditions on body hold.
TagIPCMessageItem MakePostRequest(std::int32_t moduleId, std::int32_t msgId, const std::string& body) noexcept;

// A one-way post of msgId carrying the length bytes at text and, sent by the
// IPC library after them, one zero byte (PostIPCMessageTerminated). text must
// outlive the item and length + 1 must fit in a frame.
TagIPCMessageItem MakeTextPost(std::int32_t moduleId, std::int32_t msgId, const char* text,
                               std::size_t length) noexcept;

}  // namespace BrevaneSDK

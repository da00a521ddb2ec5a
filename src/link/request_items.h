// Building the items and bodies the SDK sends to the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "IPCMessage.h"
#include "frame_limits.h"
#include "message_catalogue.h"

namespace BrevaneSDK {

// "<name> <pid> <version>\n"
std::string ConnectBody(const std::string& clientName, std::uint32_t processId);

// "<name> <pid>\n"
std::string DisconnectBody(const std::string& clientName, std::uint32_t processId);

// The dataLen of every item the SDK builds: its body and the zero byte after it.
constexpr std::size_t ItemDataLength(std::size_t bodyLength) noexcept
{
    return bodyLength + 1;
}

// True when one item carries a body of this many bytes and its zero byte. The
// one rule for every body the SDK sends: Register's name and the handshake's
// body built again with another process ID alike, and the host's texts.
constexpr bool BodyFits(std::size_t bodyLength) noexcept
{
    return bodyLength < SIZE_MAX && VeltrosaIPC::BodyFits(ItemDataLength(bodyLength));
}

// Length of the connect body for an identity text of nameLength bytes.
std::size_t ConnectBodyLength(std::size_t nameLength, std::uint32_t processId) noexcept;

// The synchronous connect request carrying body. body must outlive the item
// and BodyFits(body.size()) must hold.
TagIPCMessageItem MakeConnectRequest(std::int32_t moduleId, const std::string& body, std::uint32_t tickCount) noexcept;

// A one-way post (disconnect or send) of msgId carrying body; the same
// conditions on body hold.
TagIPCMessageItem MakePost(std::int32_t moduleId, std::int32_t msgId, const std::string& body) noexcept;

// A one-way post of msgId carrying the length bytes at text and, sent by the
// IPC library after them, one zero byte (PostIPCMessageTerminated). text must
// outlive the item and BodyFits(length) must hold.
TagIPCMessageItem MakeTextPost(std::int32_t moduleId, std::int32_t msgId, const char* text,
                               std::size_t length) noexcept;

}  // namespace BrevaneSDK

// A fixture for tests that drive the transport (transport.h) directly: an
// endpoint namespace of the test's own, and the listen, connect, accept and
// whole reads and writes that its cases are made of.
#pragma once

#include "scoped_runtime_dir.h"
#include "transport.h"
#include "write_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace TestSupport {

// Gives each test a fresh runtime directory and the steps of a conversation: Listen, Connect,
// Accept, then transfers. The accepted end is read with ReceiveInbound, through the listener's
// events, and a stream read directly uses Receive. The helpers record failures without ending the
// test, so a caller may get a null pointer or a short text and must allow for it.
class TransportFixture : public ::testing::Test {
protected:
    static constexpr int kModule = 0x7A0000;
    static constexpr int kOtherModule = 0x7B0000;

    // A deadline is a point in time, not a duration: passed to several calls, it bounds them
    // together.
    static VeltrosaIPC::Deadline In(std::chrono::milliseconds ms) { return VeltrosaIPC::Clock::now() + ms; }

    // As a base class member it is built before the members of a derived fixture and destroyed
    // after them, so the directory outlasts listeners and streams held there.
    ScopedRuntimeDir runtimeDir_;  // an endpoint namespace of this test's own

    VeltrosaIPC::ListenerPtr Listen(int moduleId = kModule)
    {
        // Starts as Failed, so the check for None below also proves that ListenEndpoint reported
        // its success.
        VeltrosaIPC::ListenError error = VeltrosaIPC::ListenError::Failed;
        VeltrosaIPC::ListenerPtr listener = VeltrosaIPC::ListenEndpoint(moduleId, error);
        EXPECT_TRUE(listener) << "listen error " << static_cast<int>(error);
        EXPECT_EQ(error, VeltrosaIPC::ListenError::None);
        return listener;
    }

    // Allows five seconds, counted from the call, and like Listen starts from Failed to see that
    // success is really reported.
    VeltrosaIPC::StreamPtr Connect(int moduleId = kModule, VeltrosaIPC::Listener* watcher = nullptr)
    {
        VeltrosaIPC::ConnectError error = VeltrosaIPC::ConnectError::Failed;
        VeltrosaIPC::StreamPtr stream =
            VeltrosaIPC::ConnectEndpoint(moduleId, In(std::chrono::seconds(5)), error, watcher);
        EXPECT_TRUE(stream) << "connect error " << static_cast<int>(error);
        EXPECT_EQ(error, VeltrosaIPC::ConnectError::None);
        return stream;
    }

    // The next event that is not a wake-up.
    static VeltrosaIPC::InboundEvent Next(VeltrosaIPC::Listener& listener)
    {
        // No deadline applies here: the call blocks until some other event arrives, so the test
        // must have caused one beforehand.
        for (;;) {
            VeltrosaIPC::InboundEvent event = VeltrosaIPC::WaitInbound(listener);
            if (event.kind != VeltrosaIPC::InboundEvent::Kind::Woken) {
                return event;
            }
        }
    }

    // Takes one event from the listener whatever its kind; one that is not an accept fails the
    // test, is dropped, and gives null.
    static VeltrosaIPC::Stream* Accept(VeltrosaIPC::Listener& listener)
    {
        VeltrosaIPC::InboundEvent event = Next(listener);
        EXPECT_EQ(event.kind, VeltrosaIPC::InboundEvent::Kind::Accepted);
        return event.kind == VeltrosaIPC::InboundEvent::Kind::Accepted ? event.stream : nullptr;
    }

    // The status is returned unchecked, so that a test can also expect a write to fail.
    static VeltrosaIPC::IoStatus Send(VeltrosaIPC::Stream& stream, const std::string& text,
                                      VeltrosaIPC::Deadline deadline)
    {
        const VeltrosaIPC::ConstBuffer part{text.data(), text.size()};
        return VeltrosaIPC::WriteAll(stream, &part, 1, deadline);
    }

    // Reads exactly size bytes from an accepted stream through the listener.
    static std::string ReceiveInbound(VeltrosaIPC::Listener& listener, VeltrosaIPC::Stream& stream, std::size_t size)
    {
        std::string got;
        std::vector<char> buffer(size);
        while (got.size() < size) {
            // Asks only for what is still missing, leaving later bytes in the stream: with size 10
            // and 4 bytes received, the next read is armed for 6. The buffer can be refilled from
            // its start because each piece has already been appended to the result.
            VeltrosaIPC::ArmRead(listener, stream, buffer.data(), size - got.size());
            VeltrosaIPC::InboundEvent event = Next(listener);
            // Events of other streams are not set aside for later, so nothing else should be
            // happening on this listener meanwhile.
            EXPECT_EQ(event.stream, &stream);
            if (event.kind != VeltrosaIPC::InboundEvent::Kind::Data) {
                ADD_FAILURE() << "inbound stream ended after " << got.size() << " bytes";
                break;
            }
            got.append(buffer.data(), event.bytes);
        }
        return got;
    }

    // One deadline covers all the reads together. On any status but Ok the test fails and the
    // bytes received so far are returned.
    static std::string Receive(VeltrosaIPC::Stream& stream, std::size_t size, VeltrosaIPC::Deadline deadline)
    {
        std::string got;
        std::vector<char> buffer(size);
        while (got.size() < size) {
            std::size_t n = 0;
            VeltrosaIPC::IoStatus status = VeltrosaIPC::ReadSome(stream, buffer.data(), size - got.size(), n, deadline);
            if (status != VeltrosaIPC::IoStatus::Ok) {
                ADD_FAILURE() << "read ended with status " << static_cast<int>(status);
                break;
            }
            got.append(buffer.data(), n);
        }
        return got;
    }
};

}  // namespace TestSupport

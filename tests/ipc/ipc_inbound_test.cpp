// What the client makes of the bytes peers write on a raw socket: malformed
// and randomly damaged frames close only their own connection, every body is
// followed by a zero byte, and each stream is handled as soon as it is read.
#include "client_core.h"
#include "ipc_inbox.h"
#include "ipc_posix_support.h"
#include "ring/byte_ring.h"
#include "ring/ring_capability.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace IPCTest {
namespace {

constexpr std::uint32_t kLargestBody = VeltrosaIPC::ClientCore::kRingLargestBody;

TEST_F(IpcPosix, MalformedFramesCloseOnlyTheirConnection)
{
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    // A connection's first post would bring it a ring offer: here nothing
    // but the frames is to come back.
    client.OfferRings(false);
    client.RegisterHandler(kSelf + 1, inbox.Handler());
    client.SetFallbackHandler(inbox.Handler());
    client.Start();
    const std::string path = EndpointPath(kSelf);

    // A connection that stays open and valid throughout.
    const int steady = ConnectTo(path);
    ASSERT_GE(steady, 0);

    auto patched = [](Bytes bytes, std::size_t offset, std::initializer_list<unsigned char> patch) {
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return bytes;
    };
    auto withLength = [](std::int32_t length) {
        TagIPCMessageItem item = MakeItem(kSelf, kPeer, kSelf + 1);
        item.dataLen = length;
        return FrameBytes(VeltrosaIPC::FrameKind::Post, item, "");
    };
    const Bytes valid = PostFrame(kSelf + 1, "ok");
    Bytes validThenGarbage = valid;
    for (char c : std::string("garbage")) {
        validThenGarbage.push_back(static_cast<unsigned char>(c));
    }
    TagIPCMessageItem replyItem = MakeItem(kSelf, kPeer, kSelf + 1);
    const Bytes text = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'};

    struct Case {
        const char* name;
        Bytes bytes;
        bool closedByClient;  // else we hang up ourselves after sending
        int delivered;
    };
    const Case cases[] = {
        {"text instead of a frame", text, true, 0},
        {"wrong version", patched(valid, 4, {9}), true, 0},
        {"unknown kind", patched(valid, 6, {7}), true, 0},
        {"negative dataLen", withLength(-5), true, 0},
        {"dataLen INT_MAX", withLength(INT_MAX), true, 0},
        {"dataLen just above the maximum", withLength(VeltrosaIPC::kMaxBodySize + 1), true, 0},
        {"padding set", patched(valid, 47, {1}), true, 0},
        {"a reply nobody asked for", FrameBytes(VeltrosaIPC::FrameKind::Reply, replyItem, ""), true, 0},
        {"valid frame, then garbage", validThenGarbage, true, 1},
        {"short header", Bytes(valid.begin(), valid.begin() + 20), false, 0},
        {"body shorter than dataLen", Bytes(valid.begin(), valid.end() - 1), false, 0},
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ConnectTo(path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.bytes));
        if (c.closedByClient) {
            EXPECT_TRUE(ClosedByPeer(fd, std::chrono::seconds(5)));
        } else {
            EXPECT_FALSE(ClosedByPeer(fd, std::chrono::milliseconds(100)));  // it waits for the rest
        }
        ::close(fd);
        expected += c.delivered;
        // The steady connection and the client are unharmed.
        ASSERT_TRUE(SendAll(steady, PostFrame(kSelf + 1, c.name)));
        for (int i = 0; i <= c.delivered; ++i) {
            auto got = inbox.Next();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->bytes, i < c.delivered ? "ok" : c.name);
        }
        expected += 1;
    }
    EXPECT_EQ(inbox.Count(), expected);
    ::close(steady);
}

// Every body reaches its handler followed by a zero byte, whether the next
// frame's header, the end of a read or the end of the buffer comes after it,
// and the frames after it arrive unchanged.
TEST_F(IpcPosix, EveryBodyIsFollowedByAZeroByte)
{
    struct Seen {
        std::string bytes;
        bool nullData;
        int after;  // the byte after the body, -1 when there is no body
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    IPCMessageClient client(kSelf, false, false);
    client.SetFallbackHandler([&](TagIPCMessageItem& item) {
        std::lock_guard<std::mutex> lock(mutex);
        const bool empty = item.dataLen == 0;
        seen.push_back(Seen{empty ? "" : std::string(item.data, static_cast<std::size_t>(item.dataLen)),
                            item.data == nullptr, empty ? -1 : static_cast<unsigned char>(item.data[item.dataLen])});
    });
    client.Start();
    const std::vector<std::string> bodies = {
        "first", "", "x", std::string(200 * 1024, 'q'), "after the big one", std::string(65536 - 48, 'e'), "last",
    };
    Bytes all;
    for (const std::string& body : bodies) {
        const Bytes frame = PostFrame(kSelf + 1, body);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    const int fd = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(fd, 0);
    // In one go, then again cut at odd points, so bodies end both inside a
    // read and at its end.
    ASSERT_TRUE(SendAll(fd, all));
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t part = std::min<std::size_t>(all.size() - at, 1 + (at * 7919) % 70000);
        ASSERT_TRUE(SendAll(fd, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                      all.begin() + static_cast<std::ptrdiff_t>(at + part))));
        at += part;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (seen.size() >= 2 * bodies.size() || Clock::now() > until) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 2 * bodies.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string& body = bodies[i % bodies.size()];
        SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(body.size()) + " bytes");
        EXPECT_TRUE(seen[i].bytes == body);
        EXPECT_EQ(seen[i].nullData, body.empty());
        EXPECT_EQ(seen[i].after, body.empty() ? -1 : 0);
    }
    ::close(fd);
}

// Two streams with frames waiting at once: the first one's handler runs
// before the other stream is read, so no stream's delivery waits for the
// reads of all the others.
TEST_F(IpcPosix, EachStreamIsHandledAsSoonAsItIsRead)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool letGo = false;
    std::vector<int> unreadByTheOther;  // per handled frame of A or B
    int a = -1;
    int b = -1;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {  // holds the delivery thread
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
    });
    client.RegisterHandler(kSelf + 2, [&](TagIPCMessageItem& item) {
        // The bytes of the other stream's frame the client has not read yet.
        const int other = item.syncMsgId == 1 ? b : a;
        int unread = -1;
        ::ioctl(other, SIOCOUTQ, &unread);
        std::lock_guard<std::mutex> lock(mutex);
        unreadByTheOther.push_back(unread);
        changed.notify_all();
    });
    client.Start();
    a = ConnectTo(EndpointPath(kSelf));
    b = ConnectTo(EndpointPath(kSelf));
    const int holder = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(SendAll(holder, PostFrame(kSelf + 1, "hold")));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return holding; }));
    }
    for (int fd : {a, b}) {
        TagIPCMessageItem item = MakeItem(kSelf, kPeer, kSelf + 2);
        item.syncMsgId = fd == a ? 1 : 2;
        item.dataLen = 1000;
        ASSERT_TRUE(SendAll(fd, FrameBytes(VeltrosaIPC::FrameKind::Post, item, std::string(1000, 'f'))));
    }
    std::unique_lock<std::mutex> lock(mutex);
    letGo = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return unreadByTheOther.size() == 2; }));
    EXPECT_GT(unreadByTheOther[0], 0) << "the other stream was read before the first one's frame was handled";
    EXPECT_EQ(unreadByTheOther[1], 0);
    lock.unlock();
    for (int fd : {a, b, holder}) {
        ::close(fd);
    }
}

// Valid frames with random damage, each on a connection of its own, then cut
// off at a random point: whatever the client makes of them, it survives and
// keeps serving the connection that behaves.
TEST_F(IpcPosix, RandomlyDamagedFramesNeverHurtTheClient)
{
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.SetFallbackHandler(inbox.Handler());
    client.Start();
    const std::string path = EndpointPath(kSelf);
    std::mt19937 random(4711);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = PostFrame(kSelf + 1, std::string(random() % 40, 'd'));
        for (int flips = static_cast<int>(random() % 4); flips > 0; --flips) {
            bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        }
        bytes.resize(1 + random() % bytes.size());
        const int fd = ConnectTo(path);
        ASSERT_GE(fd, 0);
        SendAll(fd, bytes);
        ::close(fd);
    }
    const int fd = ConnectTo(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostFrame(kSelf + 7, "intact")));
    for (;;) {
        auto got = inbox.Next();
        ASSERT_TRUE(got.has_value()) << "the intact frame never arrived";
        if (got->fields.msgId == kSelf + 7 && got->bytes == "intact") {
            break;  // (a damaged frame may carry any msgId, but not these bytes)
        }
    }
    ::close(fd);
}

// What a raw connector reads back with recvmsg, up to and with the answer of
// correlation ID `last` (0: until the peer closes), keeping every descriptor
// that arrives: the ring control replies among it, each of which must pass
// `isExpected`; -1 on a frame that is neither, or on a close before that answer.
int ControlRepliesUntilAnswer(
    int fd, std::uint64_t last,
    const std::function<bool(const VeltrosaIPC::FrameHeader&, const unsigned char*)>& isExpected,
    std::vector<int>& descriptors)
{
    Bytes buffer;
    int replies = 0;
    for (;;) {
        const auto result = VeltrosaIPC::DecodeFrame(buffer.data(), buffer.size());
        if (result.status == VeltrosaIPC::DecodeResult::Status::Malformed) {
            return -1;
        }
        if (result.status == VeltrosaIPC::DecodeResult::Status::Frame) {
            const unsigned char* body = buffer.data() + VeltrosaIPC::kFrameHeaderSize;
            if (VeltrosaIPC::Ring::IsControlReply(result.header)) {
                if (!isExpected(result.header, body)) {
                    return -1;
                }
                ++replies;
            } else if (result.header.kind != VeltrosaIPC::FrameKind::Reply) {
                return -1;
            } else if (result.header.correlationId == last) {
                return replies;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.frameSize));
            continue;
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) != 1) {
            return -1;  // a generous bound on a hang, not a measure
        }
        unsigned char chunk[4096];
        iovec part{chunk, sizeof chunk};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return last == 0 ? replies : -1;
        }
        if (n < 0) {
            return -1;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int received;
                    std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
                    descriptors.push_back(received);
                }
            }
        }
        buffer.insert(buffer.end(), chunk, chunk + n);
    }
}

// The ring offers a raw connector reads back up to and with the answer of
// correlation ID `last`, each checked to be a well-formed one; -1 when the
// stream ends or holds anything else first.
int OffersUntilAnswer(int fd, std::uint64_t last)
{
    std::vector<int> descriptors;
    const int offers = ControlRepliesUntilAnswer(
        fd, last,
        [](const VeltrosaIPC::FrameHeader& header, const unsigned char* body) {
            VeltrosaIPC::Ring::Offer offer;
            return header.item.msgId == static_cast<std::int32_t>(VeltrosaIPC::Ring::ControlMessage::Offer) &&
                   VeltrosaIPC::Ring::DecodeOffer(body, static_cast<std::size_t>(header.item.dataLen), offer) &&
                   VeltrosaIPC::Ring::AgreedVersion(offer) == VeltrosaIPC::Ring::kCapabilityVersion;
        },
        descriptors);
    for (int descriptor : descriptors) {
        ::close(descriptor);
    }
    return offers;
}

// A connection is offered a ring once, when it has delivered its first post
// (requests do not count: they never go through a ring), and only by a
// client that offers rings and has room for the ring's region under its
// inbound limit (the body it may hold counts only as it comes); the offer
// travels with the answers, before those of later requests.
TEST_F(IpcPosix, AConnectionThatCarriedTrafficIsOfferedARingOnce)
{
    const struct {
        const char* what;
        bool offers;
        std::size_t bufferedLimit;
        int posts;    // then two requests
        int offered;  // before the answer to the second
    } cases[] = {
        {"requests only", true, 80u << 20, 0, 0},
        {"one post before the second request", true, 80u << 20, 1, 1},
        {"many frames", true, 80u << 20, 300, 1},
        {"rings not offered", false, 80u << 20, 300, 0},
        {"room for the region, not for a largest body besides", true, 3u << 19, 300, 1},
        {"no room for the region", true, 1u << 20, 300, 0},
    };
    for (const auto& c : cases) {
        IPCMessageClient client(kSelf, false, false);
        client.OfferRings(c.offers);
        client.SetInboundLimits(64, c.bufferedLimit);
        client.RegisterHandler(kSelf + 2, [](TagIPCMessageItem&) {});
        client.RegisterRequestHandler(kSelf + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
            reply = request;
            return true;
        });
        client.Start();
        const int fd = ConnectTo(EndpointPath(kSelf));
        ASSERT_GE(fd, 0) << c.what;
        Bytes bytes;
        for (int i = 0; i < c.posts; ++i) {
            const Bytes post = PostFrame(kSelf + 2, "post " + std::to_string(i));
            bytes.insert(bytes.end(), post.begin(), post.end());
        }
        for (std::uint64_t id : {1, 2}) {
            TagIPCMessageItem item = MakeItem(kSelf, kPeer, kSelf + 1);
            item.dataLen = 3;
            unsigned char header[VeltrosaIPC::kFrameHeaderSize];
            VeltrosaIPC::EncodeFrameHeader(VeltrosaIPC::FrameKind::Request, id, item, header);
            bytes.insert(bytes.end(), header, header + sizeof header);
            bytes.insert(bytes.end(), {'a', 's', 'k'});
        }
        ASSERT_TRUE(SendAll(fd, bytes)) << c.what;
        EXPECT_EQ(OffersUntilAnswer(fd, 2), c.offered) << c.what;
        ::close(fd);
    }
}

// The descriptors of rings this process holds: regions and doorbells (the
// listener's own wake-up is an eventfd too, counted alike before and after).
int RingDescriptors()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        count += (target.rfind("/memfd:", 0) == 0 || target.find("eventfd") != std::string::npos) ? 1 : 0;
    }
    return count;
}

// Waits, within a generous bound on a hang, until the process holds `count`
// ring descriptors; the count it holds then.
int RingDescriptorsOnceAt(int count)
{
    for (int i = 0; i < 1000 && RingDescriptors() != count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return RingDescriptors();
}

// The ring attaches a raw connector reads back, as ControlRepliesUntilAnswer,
// each naming the ring that was offered.
int AttachesUntilAnswer(int fd, std::uint64_t last, std::vector<int>& descriptors)
{
    return ControlRepliesUntilAnswer(
        fd, last,
        [](const VeltrosaIPC::FrameHeader& header, const unsigned char* body) {
            VeltrosaIPC::Ring::Attach attach;
            return header.item.msgId == static_cast<std::int32_t>(VeltrosaIPC::Ring::ControlMessage::Attach) &&
                   VeltrosaIPC::Ring::DecodeAttach(body, static_cast<std::size_t>(header.item.dataLen),
                                                   VeltrosaIPC::Ring::Offer{1, 1, 1u << 20, kLargestBody}, 1, attach);
        },
        descriptors);
}

// What a descriptor names, as /proc tells it.
std::string DescriptorTarget(int fd)
{
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// A request of ours (an echo asked for) with this correlation ID.
Bytes AskFrame(std::uint64_t id)
{
    TagIPCMessageItem item = MakeItem(kSelf, kPeer, kSelf + 1);
    item.dataLen = 3;
    unsigned char header[VeltrosaIPC::kFrameHeaderSize];
    VeltrosaIPC::EncodeFrameHeader(VeltrosaIPC::FrameKind::Request, id, item, header);
    Bytes bytes(header, header + sizeof header);
    bytes.insert(bytes.end(), {'a', 's', 'k'});
    return bytes;
}

// Traffic enough for a ring offer (70 posts), then a request whose answer the
// offer comes before.
Bytes PostsThenAsk(std::uint64_t id)
{
    Bytes traffic;
    for (int i = 0; i < 70; ++i) {
        const Bytes post = PostFrame(kSelf + 2, "post");
        traffic.insert(traffic.end(), post.begin(), post.end());
    }
    const Bytes ask = AskFrame(id);
    traffic.insert(traffic.end(), ask.begin(), ask.end());
    return traffic;
}

// A connector may accept a ring only after it was offered one, once, with a
// version that was offered; ring control otherwise closes its connection, as
// any frame of a protocol the client does not speak. An accept taken makes
// the ring, region and two doorbells, which go with the connection.
TEST_F(IpcPosix, RingControlIsTakenOnlyAsTheAnswerToAnOffer)
{
    auto accept = [](std::uint32_t version) {
        unsigned char frame[VeltrosaIPC::Ring::kAcceptFrameSize];
        VeltrosaIPC::Ring::EncodeAccept(version, frame);
        return Bytes(frame, frame + sizeof frame);
    };
    auto control = [](std::int32_t msgId) {
        TagIPCMessageItem item = MakeItem(kSelf, kPeer, msgId);
        return FrameBytes(VeltrosaIPC::FrameKind::Control, item, "");
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const struct {
        const char* what;
        bool offers;
        Bytes control;
        bool kept;
        int attaches;  // before the close, when not kept
    } cases[] = {
        {"an accept of the offer", true, accept(VeltrosaIPC::Ring::kCapabilityVersion), true, 1},
        {"an accept never offered", false, accept(VeltrosaIPC::Ring::kCapabilityVersion), false, 0},
        {"an accept of a version not offered", true, accept(VeltrosaIPC::Ring::kCapabilityVersion + 1), false, 0},
        {"two accepts", true, join({accept(1), accept(1)}), false, 1},
        {"a control message the client does not know", true, control(9), false, 0},
    };
    for (const auto& c : cases) {
        IPCMessageClient client(kSelf, false, false);
        client.OfferRings(c.offers);
        client.RegisterHandler(kSelf + 2, [](TagIPCMessageItem&) {});
        client.RegisterRequestHandler(kSelf + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
            reply = request;
            return true;
        });
        client.Start();
        const int fd = ConnectTo(EndpointPath(kSelf));
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(SendAll(fd, PostsThenAsk(1))) << c.what;
        ASSERT_EQ(OffersUntilAnswer(fd, 1), c.offers ? 1 : 0) << c.what;

        const int before = RingDescriptors();
        ASSERT_TRUE(SendAll(fd, join({c.control, AskFrame(2)}))) << c.what;
        if (c.kept) {
            std::vector<int> received;
            EXPECT_EQ(AttachesUntilAnswer(fd, 2, received), 1) << c.what;
            ASSERT_EQ(received.size(), 3u) << c.what << ": the region and two doorbells, on the attach's bytes";
            EXPECT_EQ(DescriptorTarget(received[0]).rfind("/memfd:", 0), 0u) << c.what;
            const int seals = ::fcntl(received[0], F_GET_SEALS);
            EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
            EXPECT_NE(DescriptorTarget(received[1]).find("eventfd"), std::string::npos) << c.what;
            EXPECT_NE(DescriptorTarget(received[2]).find("eventfd"), std::string::npos) << c.what;
            for (int descriptor : received) {
                ::close(descriptor);
            }
            EXPECT_EQ(RingDescriptors(), before + 3) << c.what << ": the client's own";
        } else {
            // Closed, after the attach for the first of two accepts.
            std::vector<int> received;
            EXPECT_EQ(AttachesUntilAnswer(fd, 0, received), c.attaches) << c.what;
            EXPECT_EQ(received.size(), c.attaches != 0 ? 3u : 0u) << c.what;
            for (int descriptor : received) {
                ::close(descriptor);
            }
        }
        ::close(fd);
        EXPECT_EQ(RingDescriptorsOnceAt(before), before) << c.what << ": the ring goes with its connection";
    }
}

// This test as the producer of a client's inbound ring, on a raw socket:
// posts until offered, accepts, maps the attached region, switches; then
// writes into the ring itself. Open fails the test on any step that fails.
struct RawRingProducer {
    int fd = -1;
    void* base = MAP_FAILED;
    std::size_t size = VeltrosaIPC::Ring::RegionSize(1u << 20);
    std::vector<int> received;  // the region, the consumer's doorbell, ours
    VeltrosaIPC::Ring::RingView view;
    std::optional<VeltrosaIPC::Ring::RingProducer> producer;

    void Open(IPCMessageClient& client, const char* what)
    {
        using namespace VeltrosaIPC::Ring;
        fd = ConnectTo(EndpointPath(kSelf));
        ASSERT_GE(fd, 0) << what;
        ASSERT_TRUE(SendAll(fd, PostsThenAsk(1))) << what;
        ASSERT_EQ(OffersUntilAnswer(fd, 1), 1) << what;
        unsigned char frame[kAcceptFrameSize];
        EncodeAccept(kCapabilityVersion, frame);
        Bytes accepted(frame, frame + sizeof frame);
        const Bytes second = AskFrame(2);
        accepted.insert(accepted.end(), second.begin(), second.end());
        ASSERT_TRUE(SendAll(fd, accepted)) << what;
        ASSERT_EQ(AttachesUntilAnswer(fd, 2, received), 1) << what;
        ASSERT_EQ(received.size(), 3u) << what;
        base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, received[0], 0);
        ASSERT_NE(base, MAP_FAILED) << what;
        ASSERT_TRUE(RingView::Attach(base, size, view)) << what;
        producer.emplace(view, VeltrosaIPC::kFrameHeaderSize + kLargestBody);
        EncodeSwitch(kCapabilityVersion, frame);
        ASSERT_TRUE(SendAll(fd, Bytes(frame, frame + sizeof frame))) << what;
        for (int i = 0; i < 200 && client.LiveRings().inbound == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(client.LiveRings().inbound, 1u) << what << ": the switch took";
    }
    void RingConsumer() const
    {
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(received[1], &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    std::atomic<std::uint64_t>* Word(std::size_t offset) const
    {
        return reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<unsigned char*>(base) + offset);
    }
    RawRingProducer() = default;
    RawRingProducer(const RawRingProducer&) = delete;
    RawRingProducer& operator=(const RawRingProducer&) = delete;
    ~RawRingProducer()
    {
        if (base != MAP_FAILED) {
            ::munmap(base, size);
        }
        for (int descriptor : received) {
            ::close(descriptor);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A post's (or another kind's) frame as a ring record of this test's producer.
Bytes PostRecord(const std::string& text, std::uint64_t stamp, VeltrosaIPC::FrameKind kind)
{
    TagIPCMessageItem item = MakeItem(kSelf, kPeer, kSelf + 2);
    item.dataLen = static_cast<std::int32_t>(text.size());
    unsigned char header[VeltrosaIPC::kFrameHeaderSize];
    VeltrosaIPC::EncodeFrameHeader(kind, stamp, item, header);
    Bytes bytes(sizeof header + text.size());
    std::copy(std::begin(header), std::end(header), bytes.begin());
    std::copy(text.begin(), text.end(), bytes.begin() + sizeof header);
    return bytes;
}

// A producer that took the ring up and then writes into it what it cannot
// mean loses its connection, at once, whatever it is: the ring is never read
// past it; an honest record is delivered and the connection stays, unless its
// body is more than the client's inbound limit has room for beside the region
// (the body's buffer counts under the limit as it grows).
TEST_F(IpcPosix, AProducerThatWritesWhatItCannotMeanIntoTheRingLosesItsConnection)
{
    using namespace VeltrosaIPC::Ring;
    constexpr std::size_t kData = kRingDataOffset;
    const struct {
        const char* what;
        std::function<void(const RawRingProducer& raw, RingProducer& producer)> write;
        int bells;  // rings of the consumer's doorbell
        bool kept;
        std::size_t bufferedLimit = 80u << 20;
    } cases[] = {
        {"an honest post",
         [&](const RawRingProducer&, RingProducer& producer) {
             const Bytes bytes = PostRecord("honest", 0, VeltrosaIPC::FrameKind::Post);
             std::size_t done = 0;
             (void)producer.Put(bytes.data(), bytes.size(), done);
         },
         1, true},
        {"a request in the ring",
         [&](const RawRingProducer&, RingProducer& producer) {
             const Bytes bytes = PostRecord("request", 0, VeltrosaIPC::FrameKind::Request);
             std::size_t done = 0;
             (void)producer.Put(bytes.data(), bytes.size(), done);
         },
         1, false},
        {"a record of no known kind",
         [&](const RawRingProducer& raw, RingProducer&) {
             const std::uint64_t header = 16 | (std::uint64_t{9} << 32);
             std::memcpy(static_cast<unsigned char*>(raw.base) + kData, &header, sizeof header);
             raw.Word(kRingHeadOffset)->store(24);
         },
         1, false},
        {"a head past the ring",
         [&](const RawRingProducer& raw, RingProducer&) { raw.Word(kRingHeadOffset)->store((1u << 20) + 8); }, 1,
         false},
        {"a doorbell rung for nothing, again and again", [&](const RawRingProducer&, RingProducer&) {}, 12, false},
        {"an honest post whose body the inbound limit has no room for",
         [&](const RawRingProducer&, RingProducer& producer) {
             const Bytes bytes = PostRecord(std::string(48 * 1024, 'h'), 0, VeltrosaIPC::FrameKind::Post);
             std::size_t done = 0;
             (void)producer.Put(bytes.data(), bytes.size(), done);
         },
         1, false, RegionSize(1u << 20) + 32 * 1024},
    };
    for (const auto& c : cases) {
        IPCMessageClient client(kSelf, false, false);
        client.SetInboundLimits(64, c.bufferedLimit);
        std::atomic<int> honest{0};
        client.RegisterHandler(kSelf + 2, [&](TagIPCMessageItem& item) {
            honest += std::string(item.data, static_cast<std::size_t>(item.dataLen)) == "honest" ? 1 : 0;
        });
        client.RegisterRequestHandler(kSelf + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
            reply = request;
            return true;
        });
        client.Start();
        RawRingProducer raw;
        raw.Open(client, c.what);
        if (HasFatalFailure()) {
            return;
        }
        c.write(raw, *raw.producer);
        for (int i = 0; i < c.bells; ++i) {
            raw.RingConsumer();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Kept: the honest post arrives and the stream stays open; dropped: the
        // client closes its end (a generous bound on a hang).
        for (int i = 0; i < 400 && (c.kept ? honest.load() == 0 : client.LiveRings().inbound != 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(honest.load(), c.kept ? 1 : 0) << c.what;
        EXPECT_EQ(client.LiveRings().inbound, c.kept ? 1u : 0u) << c.what;
        char byte;
        EXPECT_EQ(::recv(raw.fd, &byte, 1, MSG_DONTWAIT) == 0, !c.kept) << c.what << ": the client's end of the stream";
    }
}

// A record that the consumer could not see when it announced its sleep, and
// for which its doorbell never rang (the producer's store of head was still
// on its way when the producer loaded the flag), is delivered all the same:
// the consumer looks again once kRecheckAfter has passed. Here the record
// goes in just after the consumer set its flag, and nothing rings. A try in
// which this thread came too late (after that second look) is rung for and
// made again; without the second look, every try comes too late.
TEST_F(IpcPosix, ARecordPublishedAsTheConsumerFellAsleepIsDeliveredWithoutARing)
{
    using namespace VeltrosaIPC::Ring;
    IPCMessageClient client(kSelf, false, false);
    std::atomic<int> delivered{0};
    client.RegisterHandler(kSelf + 2, [&](TagIPCMessageItem& item) {
        const std::string text(item.data, static_cast<std::size_t>(item.dataLen));
        delivered += text == "rung" || text == "unrung" ? 1 : 0;  // not the posts that brought the offer
    });
    client.RegisterRequestHandler(kSelf + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        reply = request;
        return true;
    });
    client.Start();
    RawRingProducer raw;
    raw.Open(client, "the ring");
    if (HasFatalFailure()) {
        return;
    }
    auto* consumerSleeps =
        reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<unsigned char*>(raw.base) + kRingFlagsOffset);
    auto put = [&](const char* text) {
        const Bytes record = PostRecord(text, 0, VeltrosaIPC::FrameKind::Post);
        std::size_t done = 0;
        return raw.producer->Put(record.data(), record.size(), done).status == RingProducer::Status::Done;
    };
    // Generous bounds on a hang, not measures.
    auto arrived = [&](int count, int waitMs) {
        for (int i = 0; i < waitMs && delivered.load() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return delivered.load() >= count;
    };
    int expected = 0;
    int unrung = 0;
    for (int attempt = 0; attempt < 5 && unrung == 0; ++attempt) {
        // A post rung for: the consumer wakes, delivers it, and announces its sleep anew.
        ASSERT_TRUE(put("rung"));
        raw.RingConsumer();
        ASSERT_TRUE(arrived(++expected, 10000));
        for (int i = 0; i < 1000000 && consumerSleeps->load() == 0; ++i) {
            std::this_thread::yield();
        }
        ASSERT_EQ(consumerSleeps->load(), 1u) << "the consumer announced its sleep";
        ASSERT_TRUE(put("unrung"));  // and its doorbell is not rung
        if (arrived(++expected, 200)) {
            ++unrung;
            continue;
        }
        raw.RingConsumer();  // too late for the second look: rung after all
        ASSERT_TRUE(arrived(expected, 10000));
    }
    EXPECT_EQ(unrung, 1) << "no record put in as the consumer fell asleep came without its doorbell";
    EXPECT_EQ(client.LiveRings().inbound, 1u);
}

// One frame from fd, waiting at most 10 s for its bytes (a bound on a hang,
// not a measure); false at the end of the stream or on a frame that is not ours.
bool ReadFrame(int fd, Bytes& pending, VeltrosaIPC::FrameHeader& header, std::string& body)
{
    for (;;) {
        const auto result = VeltrosaIPC::DecodeFrame(pending.data(), pending.size());
        if (result.status == VeltrosaIPC::DecodeResult::Status::Malformed) {
            return false;
        }
        if (result.status == VeltrosaIPC::DecodeResult::Status::Frame) {
            header = result.header;
            const auto* start = reinterpret_cast<const char*>(pending.data());
            body.assign(start + VeltrosaIPC::kFrameHeaderSize, start + result.frameSize);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(result.frameSize));
            return true;
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) != 1) {
            return false;
        }
        unsigned char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        pending.insert(pending.end(), chunk, chunk + n);
    }
}

bool IsAccept(const VeltrosaIPC::FrameHeader& header, const std::string& body)
{
    VeltrosaIPC::Ring::Offer offer;
    return header.kind == VeltrosaIPC::FrameKind::Control &&
           header.item.msgId == static_cast<std::int32_t>(VeltrosaIPC::Ring::ControlMessage::Accept) &&
           VeltrosaIPC::Ring::DecodeAccept(reinterpret_cast<const unsigned char*>(body.data()), body.size(), offer) ==
               VeltrosaIPC::Ring::kCapabilityVersion;
}

// A peer process that only posts is offered a ring by a consumer (this test,
// on the raw socket): with rings on, it reads the offer while no request
// waits and accepts it, once; with rings off, or offered only versions it does
// not speak, it never answers. Either way every post arrives, in order, over
// the socket, before and after the offer and around a request.
TEST_F(IpcPosix, AProducerAcceptsARingOfferedOnAConnectionThatOnlyPosts)
{
    const struct {
        const char* what;
        bool rings;
        std::uint32_t lowest, highest;
        bool accepted;
    } cases[] = {
        {"rings on, a version both speak", true, 1, 1, true},
        {"rings on, versions up to a later one", true, 1, 9, true},
        {"rings on, only a later version", true, 2, 2, false},
        {"rings off (a peer of today's version)", false, 1, 1, false},
    };
    for (const auto& c : cases) {
        const std::string path = EndpointPath(kSelf);
        ::unlink(path.c_str());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = AddressOf(path);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << c.what;
        ASSERT_EQ(::listen(listener, 8), 0) << c.what;
        PeerProcess peer(kPeer);
        peer.Command(c.rings ? "rings 1" : "rings 0");
        ASSERT_EQ(peer.LineStarting("rings"), "rings") << c.what;

        constexpr int kBefore = 70;
        for (int i = 0; i < kBefore; ++i) {
            ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 2), std::to_string(i))) << c.what;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0) << c.what;
        Bytes pending;
        VeltrosaIPC::FrameHeader header;
        std::string body;
        int next = 0;
        int accepts = 0;
        auto take = [&]() {
            if (IsAccept(header, body)) {
                ++accepts;
            } else if (header.kind == VeltrosaIPC::FrameKind::Post) {
                EXPECT_EQ(body, std::to_string(next)) << c.what;
                ++next;
            }
        };
        while (next < kBefore) {
            ASSERT_TRUE(ReadFrame(fd, pending, header, body)) << c.what;
            take();
        }
        VeltrosaIPC::Ring::Offer offer;
        offer.lowestVersion = c.lowest;
        offer.highestVersion = c.highest;
        offer.capacity = 1u << 20;
        offer.largestBody = 1u << 20;
        unsigned char frame[VeltrosaIPC::Ring::kOfferFrameSize];
        VeltrosaIPC::Ring::EncodeOffer(offer, frame);
        ASSERT_TRUE(SendAll(fd, Bytes(frame, frame + sizeof frame))) << c.what;
        if (c.accepted) {
            // No request waits: the peer's delivery thread read the offer.
            ASSERT_TRUE(ReadFrame(fd, pending, header, body)) << c.what;
            EXPECT_TRUE(IsAccept(header, body)) << c.what;
            take();
        }

        // A request after the offer, answered on the raw socket.
        peer.Command("ask " + std::to_string(kSelf) + " " + std::to_string(kPeer) + " " + std::to_string(kSelf + 1) +
                     " " + ToHex(std::string("ask")));
        for (;;) {
            ASSERT_TRUE(ReadFrame(fd, pending, header, body)) << c.what;
            if (header.kind == VeltrosaIPC::FrameKind::Request) {
                break;
            }
            take();
        }
        TagIPCMessageItem answer = MakeItem(kPeer, kSelf, kSelf + 1);
        answer.dataLen = 3;
        unsigned char replyHeader[VeltrosaIPC::kFrameHeaderSize];
        VeltrosaIPC::EncodeFrameHeader(VeltrosaIPC::FrameKind::Reply, header.correlationId, answer, replyHeader);
        Bytes reply(replyHeader, replyHeader + sizeof replyHeader);
        reply.insert(reply.end(), {'y', 'e', 's'});
        ASSERT_TRUE(SendAll(fd, reply)) << c.what;
        EXPECT_EQ(peer.LineStarting("answered", std::chrono::seconds(10)), "answered " + ToHex(std::string("yes")))
            << c.what;

        constexpr int kAfter = 10;
        for (int i = kBefore; i < kBefore + kAfter; ++i) {
            ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 2), std::to_string(i))) << c.what;
        }
        peer.Quit();
        while (ReadFrame(fd, pending, header, body)) {
            take();
        }
        EXPECT_EQ(next, kBefore + kAfter) << c.what;
        EXPECT_EQ(accepts, c.accepted ? 1 : 0) << c.what;
        ::close(fd);
        ::close(listener);
        ::unlink(path.c_str());
    }
}

}  // namespace
}  // namespace IPCTest

// A client module in the test process that records what the service sends it.
#pragma once

#include "IPCMessage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace ServiceTest {

// An item as received, with a copy of its body.
struct ReceivedItem {
    TagIPCMessageItem fields;  // data points nowhere valid: use bytes
    std::vector<std::uint8_t> bytes;
    bool hadData = false;  // whether data was non-null
};

class TestClient {
public:
    explicit TestClient(int moduleId) : client_(moduleId, false, false)
    {
        auto record = [this](TagIPCMessageItem& item) { Push(item); };
        client_.RegisterHandler(moduleId + 1, record);
        client_.RegisterHandler(moduleId + 2, record);
        client_.Start();
    }

    IPCMessageClient& Ipc() { return client_; }

    std::optional<ReceivedItem> Next(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [this] { return !items_.empty(); })) {
            return std::nullopt;
        }
        ReceivedItem item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    void Push(const TagIPCMessageItem& item)
    {
        ReceivedItem copy{item, {}, item.data != nullptr};
        if (item.data != nullptr && item.dataLen > 0) {
            copy.bytes.assign(item.data, item.data + item.dataLen);
        }
        copy.fields.data = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(copy));
        }
        arrived_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<ReceivedItem> items_;
    IPCMessageClient client_;  // last: destroyed first, so no handler runs on a dead queue
};

}  // namespace ServiceTest

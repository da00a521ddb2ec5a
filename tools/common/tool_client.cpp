#include "tool_client.h"

#include "IPCMessage.h"

#include <random>
#include <system_error>

namespace VeltrosaTools {

std::unique_ptr<IPCMessageClient> MakeToolClient(std::string& error)
{
    std::random_device entropy;
    std::uniform_int_distribution<int> pick(0, 0xfffff);
    // Another tool may run at the same time: a taken ID is tried again elsewhere.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int moduleId = kToolModuleBase + pick(entropy) * 16;
        try {
            return std::make_unique<IPCMessageClient>(moduleId, false, false);
        } catch (const std::system_error& e) {
            error = e.what();
            if (e.code() != std::errc::address_in_use) {
                return nullptr;
            }
        } catch (const std::exception& e) {
            error = e.what();
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace VeltrosaTools

// The allocation-failure host on the static SDK build (the library's own
// objects and the IPC library linked in), with operator new counted
// (oom_new_hooks.cpp). Each export is called through a guard that reports an
// exception crossing the C interface as a fault instead of ending the run.
#include "oom_host.h"

#include <climits>

namespace {

template <typename Call>
auto Guarded(const char* name, Call call, decltype(call()) failed) noexcept -> decltype(call())
{
    try {
        return call();
    } catch (...) {
        char line[96] = "an exception crossed the C interface from ";
        std::size_t at = 0;
        while (line[at] != '\0') {
            ++at;
        }
        for (std::size_t i = 0; name[i] != '\0' && at + 1 < sizeof line; ++i) {
            line[at++] = name[i];
        }
        line[at] = '\0';
        OomFault(line);
        return failed;
    }
}

int Init()
{
    return Guarded(
        "Brevane_Init", [] { return Brevane_Init(); }, INT_MIN);
}

int Register(const char* name, int len, BrevaneMsgCallback callback)
{
    return Guarded(
        "Brevane_Register", [=] { return Brevane_Register(name, len, callback); }, INT_MIN);
}

int SendMsg(const char* data, int len)
{
    return Guarded(
        "Brevane_SendMsg", [=] { return Brevane_SendMsg(data, len); }, INT_MIN);
}

void UnRegister()
{
    Guarded(
        "Brevane_UnRegister",
        [] {
            Brevane_UnRegister();
            return 0;
        },
        0);
}

int LogRegister(BrevaneLogCallback callback)
{
    return Guarded(
        "Brevane_Log_Register", [=] { return Brevane_Log_Register(callback); }, INT_MIN);
}

const char* Version()
{
    return Guarded(
        "Brevane_Version", [] { return Brevane_Version(); }, static_cast<const char*>(nullptr));
}

}  // namespace

int main(int argc, char** argv)
{
    const OomSdk sdk{Init, Register, SendMsg, UnRegister, LogRegister, Version};
    return OomHostMain(&sdk, argc, argv);
}

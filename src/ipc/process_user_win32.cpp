/*
 * Copies the user SID out of a process's access token into the caller's vector.
 */
#include "process_user_win32.h"

namespace VeltrosaIPC {

bool ReadProcessUser(HANDLE process, std::vector<BYTE>& sid) noexcept
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return false;
    }
    bool ok = false;
    try {
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        // The call above, given no buffer, only reports the size needed.
        std::vector<BYTE> buffer(size != 0 ? size : sizeof(TOKEN_USER));
        if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
            PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
            // User.Sid points into buffer, which dies with this block.
            sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + ::GetLengthSid(user));
            ok = ::IsValidSid(sid.data()) != FALSE;
        }
    } catch (...) {
        // A failed allocation becomes false, and the token is still closed.
        ok = false;
    }
    ::CloseHandle(token);
    return ok;
}

}  // namespace VeltrosaIPC

// The names of a pool's hold files on Windows: every process of our user that
// maps the same VeltrosaSDK.dll file, by whatever path, uses the same ones.
#pragma once

#include <string>

namespace BrevaneSDK {

// "<per-user runtime directory>\pool-<file identity>-" for the DLL at
// dllPath: slot n's hold file appends n, the word's lock file "word". False
// when there is no usable runtime directory or the path is unusable.
bool PoolNamePrefix(const wchar_t* dllPath, std::wstring& prefix);

}  // namespace BrevaneSDK

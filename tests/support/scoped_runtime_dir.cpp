/*
 * Changes environment variables of this process for the lifetime of an object and puts the earlier
 * state back in the destructor. Both classes keep the old value next to a flag, because a variable
 * that was unset must end up unset again, not empty. The environment belongs to the whole process,
 * so objects for the same variable must end in reverse order of their creation.
 */
#include "scoped_runtime_dir.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace TestSupport {
namespace {

void SetVariable(const char* name, const std::string& value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void ClearVariable(const char* name)
{
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

}  // namespace

ScopedRuntimeDir::ScopedRuntimeDir()
{
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937_64 random(seed());
    // Short names: a Unix socket path must fit in about 100 bytes.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        // At most 11 characters are added to the temporary directory's path: "vt-" and a number
        // below 100000000.
        fs::path candidate = fs::temp_directory_path() / ("vt-" + std::to_string(random() % 100000000));
        std::error_code ec;
        // False also when the name already exists, so a directory of another run is never adopted
        // and the loop draws a new number.
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, ec);
            path_ = candidate.string();
        }
    }
    // Thrown before the environment is touched, since no destructor runs for an object whose
    // constructor throws.
    if (path_.empty()) {
        throw std::runtime_error("cannot create a runtime directory");
    }
    // The text is copied before the variable changes, as setting it may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
        saved_ = old;
        hadSaved_ = true;
    }
    SetVariable("XDG_RUNTIME_DIR", path_);
}

ScopedRuntimeDir::~ScopedRuntimeDir()
{
    if (hadSaved_) {
        SetVariable("XDG_RUNTIME_DIR", saved_);
    } else {
        ClearVariable("XDG_RUNTIME_DIR");
    }
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedVariable::ScopedVariable(const char* name, const char* value) : name_(name)
{
    if (const char* old = std::getenv(name)) {
        saved_ = old;
        hadSaved_ = true;
    }
    if (value != nullptr) {
        SetVariable(name, value);
    } else {
        ClearVariable(name);
    }
}

ScopedVariable::~ScopedVariable()
{
    if (hadSaved_) {
        SetVariable(name_.c_str(), saved_);
    } else {
        ClearVariable(name_.c_str());
    }
}

}  // namespace TestSupport

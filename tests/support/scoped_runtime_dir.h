// Test support: isolates a test from every other one by giving it a runtime
// directory of its own, where the IPC endpoints and the pool word live.
#pragma once

#include <string>

namespace TestSupport {

class ScopedRuntimeDir {
public:
    ScopedRuntimeDir();   // creates a fresh directory and points XDG_RUNTIME_DIR at it
    ~ScopedRuntimeDir();  // restores the variable and removes the directory
    ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
    ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string saved_;
    bool hadSaved_ = false;
};

// Sets an environment variable (or unsets it, for null) for the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::string saved_;
    bool hadSaved_ = false;
};

}  // namespace TestSupport

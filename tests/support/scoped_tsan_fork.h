// Lets processes started in its scope start threads in a child forked from
// them, which ThreadSanitizer otherwise refuses after a multi-threaded fork.
// The environment is restored when the scope ends.
#pragma once

#if !defined(_WIN32)  // no fork there

#include <cstdlib>
#include <string>

namespace TestSupport {

class ScopedTsanForkAllowed {
public:
    ScopedTsanForkAllowed()
    {
        const char* options = std::getenv("TSAN_OPTIONS");
        had_ = options != nullptr;
        saved_ = had_ ? options : "";
        ::setenv("TSAN_OPTIONS", (saved_ + " die_after_fork=0").c_str(), 1);
    }
    ~ScopedTsanForkAllowed()
    {
        if (had_) {
            ::setenv("TSAN_OPTIONS", saved_.c_str(), 1);
        } else {
            ::unsetenv("TSAN_OPTIONS");
        }
    }
    ScopedTsanForkAllowed(const ScopedTsanForkAllowed&) = delete;
    ScopedTsanForkAllowed& operator=(const ScopedTsanForkAllowed&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace TestSupport

#endif

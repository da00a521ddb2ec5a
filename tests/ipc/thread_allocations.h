// Test support: how many times the calling thread has called operator new
// (any form) in this program so far.
#pragma once

long long ThreadAllocations() noexcept;

// Test support: a program that links replaced_new.cpp gets a global operator
// new and delete (plain, array, sized and nothrow forms) that take every block
// from ReplacedNewAllocate and give it back to ReplacedNewRelease; the program
// defines both. A null block makes the throwing forms throw std::bad_alloc.
#pragma once

#include <cstddef>

void* ReplacedNewAllocate(std::size_t size) noexcept;
void ReplacedNewRelease(void* block) noexcept;

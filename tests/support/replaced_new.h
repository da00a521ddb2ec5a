// Test support: a program that links replaced_new.cpp gets a global operator
// new and delete (plain, array, sized and nothrow forms) that take every block
// from replacedNewAllocate and give it back to replacedNewRelease; the program
// defines both. A null block makes the throwing forms throw std::bad_alloc.
#pragma once

#include <cstddef>

void* replacedNewAllocate(std::size_t size) noexcept;
void replacedNewRelease(void* block) noexcept;

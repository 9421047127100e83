#pragma once

// An allocator for the large arrays (cells, the row index): blocks of a few
// megabytes and more are mapped directly and asked for in huge pages, where
// the system offers them, so that filling them costs a page fault every two
// megabytes instead of every four kilobytes. Smaller blocks come from the
// heap.

#include <cstddef>
#include <new>

namespace big_memory {

void* allocate(std::size_t bytes);
void release(void* block, std::size_t bytes);

}  // namespace big_memory

template <class T>
struct BigAllocator {
  using value_type = T;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(big_memory::allocate(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) { big_memory::release(block, count * sizeof(T)); }

  template <class U>
  bool operator==(const BigAllocator<U>&) const {
    return true;
  }
};

#include "big_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace big_memory {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapped = 2 * kHugePage;

// Mapped blocks are rounded up to whole huge pages, and mapped with one
// huge page of room to align them.
std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes < kMapped) return ::operator new(bytes);
  const std::size_t length = rounded(bytes) + kHugePage;
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  // Give back the unaligned head and tail; the rest is one aligned block.
  if (aligned > start) munmap(area, aligned - start);
  const std::uintptr_t end = start + length;
  const std::uintptr_t block_end = aligned + rounded(bytes);
  if (end > block_end) munmap(reinterpret_cast<void*>(block_end), end - block_end);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, rounded(bytes), MADV_HUGEPAGE);
  return block;
}

bool comes_zeroed(std::size_t bytes) { return bytes >= kMapped; }

void* reallocate(void* block, std::size_t bytes, std::size_t new_bytes) {
  if (bytes >= kMapped && new_bytes >= kMapped) {
    // The pages move as they are, neither copied nor faulted in.
    void* moved = mremap(block, rounded(bytes), rounded(new_bytes), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    return moved;
  }
  void* const larger = allocate(new_bytes);
  std::memcpy(larger, block, std::min(bytes, new_bytes));
  release(block, bytes);
  return larger;
}

void release(void* block, std::size_t bytes) {
  if (bytes < kMapped)
    ::operator delete(block);
  else
    munmap(block, rounded(bytes));
}

}  // namespace big_memory

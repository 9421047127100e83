#include "big_memory.h"

#include <algorithm>
#include <cstring>

#include "os.h"

namespace big_memory {

namespace {

// Blocks from this size on are mapped; smaller ones come from the heap.
constexpr std::size_t kMapped = std::size_t{4} << 20;

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes < kMapped) return ::operator new(bytes);
  return os::map_pages(bytes);
}

bool comes_zeroed(std::size_t bytes) { return bytes >= kMapped && os::pages_come_zeroed(); }

void* reallocate(void* block, std::size_t bytes, std::size_t new_bytes) {
  if (bytes >= kMapped && new_bytes >= kMapped) {
    // The pages move as they are, neither copied nor faulted in, where the
    // system can do that.
    if (void* moved = os::remap_pages(block, bytes, new_bytes)) return moved;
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
    os::unmap_pages(block, bytes);
}

std::size_t discard(void* block, std::size_t bytes, std::size_t from, std::size_t to) {
  if (bytes < kMapped) return from;
  const std::size_t page = os::page_rounding();
  const std::size_t begin = (from + page - 1) / page * page;
  const std::size_t end = to / page * page;
  if (end <= begin) return from;
  os::discard_pages(static_cast<char*>(block) + begin, end - begin);
  return end;
}

}  // namespace big_memory

#include "row_index.h"

#include <limits>
#include <new>

#include "thread_pool.h"

std::uint64_t Key::hash(std::size_t r) const {
  const Cell* cells = row(r);
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::size_t column : columns) {
    for (auto p = reinterpret_cast<const unsigned char*>(cells[column].data()); !kCellEnd[*p]; ++p)
      hash = (hash ^ *p) * 0x100000001b3u;
    hash = (hash ^ ',') * 0x100000001b3u;
  }
  hash ^= hash >> 32;
  hash *= 0xd6e8feb86659fd93u;
  hash ^= hash >> 32;
  return hash;
}

namespace {

// Whether two cells hold the same text, in one pass over both.
bool same_text(Cell a, Cell b) {
  auto p = reinterpret_cast<const unsigned char*>(a.data());
  auto q = reinterpret_cast<const unsigned char*>(b.data());
  while (*p == *q && !kCellEnd[*p]) {
    ++p;
    ++q;
  }
  return kCellEnd[*p] && kCellEnd[*q];
}

}  // namespace

bool keys_equal(const Key& a, std::size_t row_a, const Key& b, std::size_t row_b) {
  const Cell* cells_a = a.row(row_a);
  const Cell* cells_b = b.row(row_b);
  for (std::size_t p = 0; p < a.columns.size(); ++p)
    if (!same_text(cells_a[a.columns[p]], cells_b[b.columns[p]])) return false;
  return true;
}

namespace {

// Rows a region holds at least; a table smaller than two regions is indexed
// in one region, on one thread.
constexpr std::size_t kRegionRows = std::size_t{1} << 16;
// Regions at most. Each region's filling reads every row's region byte, so
// there are only a few more regions than threads: enough to even out their
// sizes.
constexpr unsigned kMaxRegionBits = 8;
// Rows whose hashes a piece of the first pass computes.
constexpr std::size_t kPieceRows = std::size_t{1} << 16;

}  // namespace

RowIndex::RowIndex(const Key& key) : key_(key) {
  const std::size_t rows = std::max<std::size_t>(key.table.sorok, 1);
  if (rows >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  while (region_bits_ < kMaxRegionBits && (std::size_t{1} << region_bits_) < 2 * thread_count() &&
         (rows >> (region_bits_ + 1)) >= kRegionRows)
    ++region_bits_;
  const std::size_t region_count = std::size_t{1} << region_bits_;

  // First pass, on every core: which region each row's hash points to, and
  // how many rows each region takes.
  std::vector<std::uint8_t> row_region(rows);
  std::vector<std::size_t> region_rows(region_count);
  next_.resize_zeroed(rows);
  const auto hash_piece = [&](std::size_t piece) {
    std::vector<std::size_t> counts(region_count);
    const std::size_t end = std::min(rows, (piece + 1) * kPieceRows);
    for (std::size_t row = std::max<std::size_t>(piece * kPieceRows, 1); row < end; ++row) {
      row_region[row] = static_cast<std::uint8_t>(region_of(key.hash(row)));
      ++counts[row_region[row]];
    }
    return counts;
  };
  const auto add_counts = [&](const std::vector<std::size_t>& counts) {
    for (std::size_t r = 0; r < region_count; ++r) region_rows[r] += counts[r];
  };
  ordered_parallel((rows + kPieceRows - 1) / kPieceRows, hash_piece, add_counts);

  // At most two slots in three taken, when every key is distinct; keys
  // repeat in most tables, which leaves more slots empty.
  std::size_t slots = 0;
  for (std::size_t r = 0; r < region_count; ++r) {
    std::size_t size = 16;
    while (2 * size < 3 * region_rows[r]) size *= 2;
    regions_.push_back({slots, size - 1});
    slots += size;
  }
  slots_.resize_zeroed(slots);
  const auto fill_region = [&](std::size_t r) {
    fill(r, row_region);
    return r;
  };
  ordered_parallel(region_count, fill_region, [](std::size_t) {});
}

void RowIndex::fill(std::size_t r, const std::vector<std::uint8_t>& row_region) {
  std::uint32_t batch[kBatch];
  std::uint64_t hashes[kBatch];
  std::size_t row = row_region.size();
  while (row > 1) {
    // The region's next rows, downwards.
    std::size_t count = 0;
    for (; row > 1 && count < kBatch; --row)
      if (row_region[row - 1] == r) batch[count++] = static_cast<std::uint32_t>(row - 1);
    prefetch(key_, 0, batch, count, hashes);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t& slot = slots_[find(hashes[i], key_, batch[i])];
      if (slot == 0) {
        slot = (hashes[i] & kTagMask) | (std::uint64_t{1} << kCountShift) | batch[i];
      } else {
        next_[batch[i]] = head_of(slot);
        const std::uint64_t rows = std::min(count_of(slot) + 1, kManyRows);
        slot = (slot & kTagMask) | (rows << kCountShift) | batch[i];
      }
    }
  }
}

void RowIndex::prefetch(const Key& key, std::size_t first, const std::uint32_t* rows,
                        std::size_t count, std::uint64_t* hashes) const {
  // The first slot with a row's tag is almost always its key's own slot.
  std::uint32_t heads[kBatch];
  for (std::size_t i = 0; i < count; ++i) {
    hashes[i] = key.hash(rows != nullptr ? rows[i] : first + i);
    __builtin_prefetch(&slots_[home_of(hashes[i])]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    heads[i] = 0;
    const Region& region = regions_[region_of(hashes[i])];
    for (std::size_t s = hashes[i] & region.mask;; s = (s + 1) & region.mask) {
      const std::uint64_t slot = slots_[region.first + s];
      if (slot == 0) break;
      if ((slot & kTagMask) == (hashes[i] & kTagMask)) {
        heads[i] = head_of(slot);
        __builtin_prefetch(key_.row(heads[i]));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    if (heads[i] != 0) __builtin_prefetch(key_.row(heads[i])[key_.columns[0]].data());
}

std::size_t RowIndex::find(std::uint64_t hash, const Key& key, std::size_t row) const {
  const Region& region = regions_[region_of(hash)];
  for (std::size_t s = hash & region.mask;; s = (s + 1) & region.mask) {
    const std::uint64_t slot = slots_[region.first + s];
    if (slot == 0 ||
        ((slot & kTagMask) == (hash & kTagMask) && keys_equal(key, row, key_, head_of(slot))))
      return region.first + s;
  }
}

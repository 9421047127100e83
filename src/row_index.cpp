#include "row_index.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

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

// Slots a region gets for each key it is to hold: at most two in three are
// taken. A region whose estimate proves short takes keys until at most
// seven slots in eight are taken.
std::size_t slots_for(std::size_t keys) { return std::max<std::size_t>(16, keys + keys / 2 + 1); }
bool full(std::size_t keys, std::size_t slots) { return 8 * keys > 7 * slots; }

// Counts the distinct hashes it is shown, approximately (HyperLogLog): each
// register keeps the longest run of leading zeros seen among the hashes
// that pick it. With 1024 registers the count is off by about 3%.
class DistinctCount {
 public:
  void add(std::uint64_t hash) {
    // Bits 30 .. 39 pick the register, bits 0 .. 29 give the run.
    const std::size_t r = (hash >> 30) & (kRegisters - 1);
    const std::uint32_t rest = static_cast<std::uint32_t>(hash & ((1u << 30) - 1));
    const std::uint8_t run = static_cast<std::uint8_t>(rest == 0 ? 31 : std::countl_zero(rest) - 1);
    registers_[r] = std::max(registers_[r], run);
  }
  void merge(const DistinctCount& other) {
    for (std::size_t r = 0; r < kRegisters; ++r)
      registers_[r] = std::max(registers_[r], other.registers_[r]);
  }
  double estimate() const {
    double sum = 0;
    std::size_t zeros = 0;
    for (std::uint8_t run : registers_) {
      sum += std::ldexp(1.0, -run);
      zeros += run == 0;
    }
    constexpr double m = kRegisters;
    const double raw = 0.7213 / (1 + 1.079 / m) * m * m / sum;
    // Few distinct hashes: count the registers never picked instead.
    if (raw <= 2.5 * m && zeros > 0) return m * std::log(m / static_cast<double>(zeros));
    return raw;
  }

 private:
  static constexpr std::size_t kRegisters = 1024;
  std::array<std::uint8_t, kRegisters> registers_{};
};

// What the first pass learns of a piece of rows, for each region.
struct PieceCount {
  std::vector<std::size_t> rows;
  std::vector<DistinctCount> keys;
};

}  // namespace

RowIndex::RowIndex(const Key& key, double estimate_scale) : key_(key) {
  const std::size_t rows = std::max<std::size_t>(key.table.sorok, 1);
  if (rows >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  while (region_bits_ < kMaxRegionBits && (std::size_t{1} << region_bits_) < 2 * thread_count() &&
         (rows >> (region_bits_ + 1)) >= kRegionRows)
    ++region_bits_;
  const std::size_t region_count = std::size_t{1} << region_bits_;

  // First pass, on every core: which region each row's hash points to, and
  // how many rows and distinct keys each region takes.
  std::vector<std::uint8_t> row_region(rows);
  PieceCount total{std::vector<std::size_t>(region_count),
                   std::vector<DistinctCount>(region_count)};
  const auto hash_piece = [&](std::size_t piece) {
    PieceCount counts{std::vector<std::size_t>(region_count),
                      std::vector<DistinctCount>(region_count)};
    const std::size_t end = std::min(rows, (piece + 1) * kPieceRows);
    for (std::size_t row = std::max<std::size_t>(piece * kPieceRows, 1); row < end; ++row) {
      const std::uint64_t hash = key.hash(row);
      const std::size_t r = region_of(hash);
      row_region[row] = static_cast<std::uint8_t>(r);
      ++counts.rows[r];
      counts.keys[r].add(hash);
    }
    return counts;
  };
  const auto add_counts = [&](const PieceCount& counts) {
    for (std::size_t r = 0; r < region_count; ++r) {
      total.rows[r] += counts.rows[r];
      total.keys[r].merge(counts.keys[r]);
    }
  };
  ordered_parallel((rows + kPieceRows - 1) / kPieceRows, hash_piece, add_counts);

  // Room for the estimated keys, and some more for the estimate's error;
  // never more than the rows.
  std::vector<std::size_t> keys(region_count);
  for (std::size_t r = 0; r < region_count; ++r)
    keys[r] = std::min(total.rows[r],
                       static_cast<std::size_t>(total.keys[r].estimate() * 1.15 * estimate_scale));
  if (!fill_all(keys, row_region)) {
    next_ = {};
    fill_all(total.rows, row_region);
  }
}

bool RowIndex::fill_all(const std::vector<std::size_t>& keys,
                        const std::vector<std::uint8_t>& row_region) {
  regions_.clear();
  std::size_t slots = 0;
  for (std::size_t size : keys) {
    regions_.push_back({slots, slots_for(size)});
    slots += regions_.back().size;
  }
  slots_ = {};
  slots_.resize_zeroed(slots);
  next_.resize_zeroed(row_region.size());
  bool filled = true;
  keys_ = 0;
  const auto fill_region = [&](std::size_t r) { return fill(r, row_region); };
  const auto add_keys = [&](std::optional<std::size_t> keys) {
    filled = filled && keys.has_value();
    keys_ += keys.value_or(0);
  };
  ordered_parallel(keys.size(), fill_region, add_keys);
  return filled;
}

std::optional<std::size_t> RowIndex::fill(std::size_t r,
                                          const std::vector<std::uint8_t>& row_region) {
  std::uint32_t batch[kBatch];
  std::uint64_t hashes[kBatch];
  std::size_t keys = 0;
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
        if (full(++keys, regions_[r].size)) return std::nullopt;
        slot = (hashes[i] & kTagMask) | (std::uint64_t{1} << kCountShift) | batch[i];
      } else {
        next_[batch[i]] = head_of(slot);
        const std::uint64_t rows = std::min(count_of(slot) + 1, kManyRows);
        slot = (slot & kTagMask) | (rows << kCountShift) | batch[i];
      }
    }
  }
  return keys;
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
    for (std::size_t s = place_in(region, hashes[i]);; s = s + 1 == region.size ? 0 : s + 1) {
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
  for (std::size_t s = place_in(region, hash);; s = s + 1 == region.size ? 0 : s + 1) {
    const std::uint64_t slot = slots_[region.first + s];
    if (slot == 0 ||
        ((slot & kTagMask) == (hash & kTagMask) && keys_equal(key, row, key_, head_of(slot))))
      return region.first + s;
  }
}

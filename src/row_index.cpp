#include "row_index.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "reader.h"
#include "thread_pool.h"

namespace {

// The hash of a key whose p-th cell is cell_at(p), p < count.
template <class CellAt>
std::uint64_t hash_key(std::size_t count, CellAt cell_at) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::size_t p = 0; p < count; ++p) {
    for (auto c = reinterpret_cast<const unsigned char*>(cell_at(p).data()); !kCellEnd[*c]; ++c)
      hash = (hash ^ *c) * 0x100000001b3u;
    hash = (hash ^ ',') * 0x100000001b3u;
  }
  hash ^= hash >> 32;
  hash *= 0xd6e8feb86659fd93u;
  hash ^= hash >> 32;
  return hash;
}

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

// Data bytes of a piece of a table's text whose rows are numbered at once.
constexpr std::size_t kNumberingBytes = std::size_t{1} << 20;

}  // namespace

std::uint64_t Key::hash(std::size_t r) const {
  const Cell* cells = row(r);
  return hash_key(columns.size(), [&](std::size_t p) { return cells[columns[p]]; });
}

bool keys_equal(const Key& a, std::size_t row_a, const Key& b, std::size_t row_b) {
  const Cell* cells_a = a.row(row_a);
  const Cell* cells_b = b.row(row_b);
  for (std::size_t p = 0; p < a.columns.size(); ++p)
    if (!same_text(cells_a[a.columns[p]], cells_b[b.columns[p]])) return false;
  return true;
}

void TableRows::number_rows(RowNumbers& numbers) const {
  if (!as_text()) {
    const std::size_t rows = table_->data_rows();
    numbers.resize(rows, rows >= std::numeric_limits<std::uint32_t>::max());
    for (std::size_t row = 0; row < rows; ++row) numbers.set(row, row + 1);
    return;
  }
  const std::string_view text = table_->unsplit;
  numbers.resize(table_->unsplit_rows, text.size() > std::numeric_limits<std::uint32_t>::max());
  const std::vector<std::string_view> pieces = cut_rows(text, text.size() / kNumberingBytes + 1);
  std::vector<std::size_t> first_row(pieces.size() + 1, 0);
  std::size_t piece = 0;
  ordered_parallel(
      pieces.size(), [&](std::size_t p) { return count_rows(pieces[p]); },
      [&](std::size_t rows) {
        first_row[piece + 1] = first_row[piece] + rows;
        ++piece;
      });
  ordered_parallel(
      pieces.size(),
      [&](std::size_t p) {
        const char* at = pieces[p].data();
        const char* const end = at + pieces[p].size();
        for (std::size_t row = first_row[p];; ++row) {
          while (at < end && kWhiteSpace[static_cast<unsigned char>(*at)]) ++at;
          if (at == end) break;
          numbers.set(row, static_cast<std::uint64_t>(at - text_));
          while (!kWhiteSpace[static_cast<unsigned char>(*at)]) ++at;
        }
        return p;
      },
      [](std::size_t) {});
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

RowIndex::RowIndex(const tabla& table, const std::vector<std::size_t>& columns,
                   double estimate_scale)
    : rows_(table), columns_(columns), size_(table.data_rows()) {
  // Positions are 32 bits wide.
  if (size_ >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  RowNumbers in_order;
  rows_.number_rows(in_order);
  if (columns_.empty()) {
    numbers_ = std::move(in_order);
    keys_ = size_ > 0 ? 1 : 0;
    return;
  }
  while (region_bits_ < kMaxRegionBits && (std::size_t{1} << region_bits_) < 2 * thread_count() &&
         (size_ >> (region_bits_ + 1)) >= kRegionRows)
    ++region_bits_;
  const std::size_t region_count = std::size_t{1} << region_bits_;

  // First pass, on every core: which region each row's hash points to, and
  // how many rows and distinct keys each region takes.
  std::vector<std::uint8_t> row_region(size_);
  PieceCount total{std::vector<std::size_t>(region_count),
                   std::vector<DistinctCount>(region_count)};
  const auto hash_piece = [&](std::size_t piece) {
    PieceCount counts{std::vector<std::size_t>(region_count),
                      std::vector<DistinctCount>(region_count)};
    const std::size_t end = std::min(size_, (piece + 1) * kPieceRows);
    for (std::size_t row = piece * kPieceRows; row < end; ++row) {
      const std::uint64_t hash = hash_of(in_order[row]);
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
  ordered_parallel((size_ + kPieceRows - 1) / kPieceRows, hash_piece, add_counts);

  // Room for the estimated keys, and some more for the estimate's error;
  // never more than the rows.
  std::vector<std::size_t> keys(region_count);
  for (std::size_t r = 0; r < region_count; ++r)
    keys[r] = std::min(total.rows[r],
                       static_cast<std::size_t>(total.keys[r].estimate() * 1.15 * estimate_scale));
  const Filling filling{in_order, row_region};
  if (!fill_all(keys, total.rows, filling)) fill_all(total.rows, total.rows, filling);
}

std::uint64_t RowIndex::hash_of(std::uint64_t number) const {
  return hash_key(columns_.size(),
                  [&](std::size_t p) { return rows_.cell(number, columns_[p]); });
}

bool RowIndex::matches(const Key& probe, std::size_t row, std::uint64_t number) const {
  const Cell* cells = probe.row(row);
  for (std::size_t p = 0; p < columns_.size(); ++p)
    if (!same_text(cells[probe.columns[p]], rows_.cell(number, columns_[p]))) return false;
  return true;
}

bool RowIndex::fill_all(const std::vector<std::size_t>& keys, const std::vector<std::size_t>& rows,
                        const Filling& filling) {
  regions_.clear();
  std::size_t slots = 0;
  std::size_t positions = 0;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    regions_.push_back({slots, slots_for(keys[r]), positions});
    slots += regions_.back().size;
    positions += rows[r];
  }
  slots_ = {};
  slots_.resize_zeroed(slots);
  numbers_.resize(size_, filling.in_order.wide());
  many_.clear();
  bool filled = true;
  keys_ = 0;
  const auto fill_region = [&](std::size_t r) { return fill(r, filling); };
  const auto add_keys = [&](std::optional<Filled> region) {
    filled = filled && region.has_value();
    if (!region) return;
    keys_ += region->keys;
    many_.insert(many_.end(), region->many.begin(), region->many.end());
  };
  ordered_parallel(keys.size(), fill_region, add_keys);
  return filled;
}

std::optional<RowIndex::Filled> RowIndex::fill(std::size_t r, const Filling& filling) {
  const Region& region = regions_[r];
  const RowNumbers& in_order = filling.in_order;
  const std::vector<std::uint8_t>& row_region = filling.row_region;
  // The rows of each slot; then the position where its next row goes.
  std::vector<std::uint32_t> rows_in(region.size);
  // The slot of each of the region's rows, in order.
  std::vector<std::uint32_t> slot_of;
  std::uint32_t batch[kBatch];
  std::uint64_t hashes[kBatch];
  Filled filled{0, {}};

  // The keys: each row finds its key's slot, or takes an empty one.
  for (std::size_t row = 0; row < size_;) {
    std::size_t count = 0;
    for (; row < size_ && count < kBatch; ++row)
      if (row_region[row] == r) batch[count++] = static_cast<std::uint32_t>(row);
    for (std::size_t i = 0; i < count; ++i) {
      hashes[i] = hash_of(in_order[batch[i]]);
      __builtin_prefetch(&slots_[home_of(hashes[i])]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t slot = slots_[home_of(hashes[i])];
      if (slot != 0) __builtin_prefetch(rows_.address(in_order[low_of(slot)]));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t number = in_order[batch[i]];
      for (std::size_t s = place_in(region, hashes[i]);; s = s + 1 == region.size ? 0 : s + 1) {
        std::uint64_t& slot = slots_[region.first + s];
        if (slot == 0) {
          if (full(++filled.keys, region.size)) return std::nullopt;
          slot = (hashes[i] & kTagMask) | (std::uint64_t{1} << kCountShift) | batch[i];
        } else if ((slot & kTagMask) != (hashes[i] & kTagMask) ||
                   !same_row_key(number, in_order[low_of(slot)])) {
          continue;
        }
        ++rows_in[s];
        slot_of.push_back(static_cast<std::uint32_t>(s));
        break;
      }
    }
  }

  // The positions: the keys' rows one run after another, in slot order.
  std::size_t position = region.first_position;
  for (std::size_t s = 0; s < region.size; ++s) {
    std::uint64_t& slot = slots_[region.first + s];
    if (slot == 0) continue;
    const std::uint32_t rows = rows_in[s];
    rows_in[s] = static_cast<std::uint32_t>(position);
    slot = (slot & kTagMask) |
           (std::uint64_t{std::min(rows, kManyRows)} << kCountShift) | position;
    if (rows >= kManyRows) filled.many.emplace_back(static_cast<std::uint32_t>(position), rows);
    position += rows;
  }

  // The rows' numbers at their positions, in ascending order within a key.
  std::size_t next = 0;
  for (std::size_t row = 0; row < size_; ++row)
    if (row_region[row] == r) numbers_.set(rows_in[slot_of[next++]]++, in_order[row]);
  return filled;
}

bool RowIndex::same_row_key(std::uint64_t a, std::uint64_t b) const {
  for (std::size_t column : columns_)
    if (!same_text(rows_.cell(a, column), rows_.cell(b, column))) return false;
  return true;
}

std::size_t RowIndex::find(std::uint64_t hash, const Key& probe, std::size_t row) const {
  const Region& region = regions_[region_of(hash)];
  for (std::size_t s = place_in(region, hash);; s = s + 1 == region.size ? 0 : s + 1) {
    const std::uint64_t slot = slots_[region.first + s];
    if (slot == 0 ||
        ((slot & kTagMask) == (hash & kTagMask) && matches(probe, row, numbers_[low_of(slot)])))
      return region.first + s;
  }
}

std::size_t RowIndex::rows_of(std::uint64_t slot) const {
  const std::uint32_t rows = count_of(slot);
  if (rows < kManyRows) return rows;
  const auto many = std::lower_bound(many_.begin(), many_.end(),
                                     std::pair<std::uint32_t, std::uint32_t>{low_of(slot), 0});
  return many->second;
}

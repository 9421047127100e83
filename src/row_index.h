#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "big_memory.h"
#include "tabla.h"

// The steps of a key's hash, a byte at a time (FNV-1a), and the stirring
// of the last step's bits into the top and the bottom ones. One hash serves
// every join, in memory or through temporary files; its 64 bits are split
// so that no two uses read the same bits where it matters:
//
//   63 .. 40  the tag a slot keeps (24 bits); its top bits also pick the
//             partition of a join through temporary files (up to 12 bits,
//             kMostPartitionBits) and, behind those, the index's region (up
//             to 12 bits): a partition is the regions of the whole table's
//             index that share its bits, and the index of a partition's rows
//             takes its regions from the bits behind the partition's
//   39 ..  0  the place in the region: these bits scaled to its size, so
//             that the upper ones decide
//    0        zero: the index keeps short keys whole, beside the hashes of
//             long ones, in words that are odd
namespace key_hash {
constexpr std::uint64_t kStart = 0xcbf29ce484222325u;
constexpr std::uint64_t step(std::uint64_t hash, unsigned char c) {
  return (hash ^ c) * 0x100000001b3u;
}
constexpr std::uint64_t finish(std::uint64_t hash) {
  hash ^= hash >> 32;
  hash *= 0xd6e8feb86659fd93u;
  hash ^= hash >> 32;
  return hash & ~std::uint64_t{1};
}

constexpr unsigned kMostPartitionBits = 12;
// The partition of `hash` among 2^bits of them, bits <= kMostPartitionBits.
constexpr std::size_t partition(std::uint64_t hash, unsigned bits) {
  return bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits));
}
}  // namespace key_hash

// The hash of a key whose p-th cell is cell_at(p), p < count: the hash of
// its cells' bytes, each cell followed by ','.
template <class CellAt>
std::uint64_t hash_key(std::size_t count, CellAt cell_at) {
  std::uint64_t hash = key_hash::kStart;
  for (std::size_t p = 0; p < count; ++p) {
    for (auto c = reinterpret_cast<const unsigned char*>(cell_at(p).data()); !kCellEnd[*c]; ++c)
      hash = key_hash::step(hash, *c);
    hash = key_hash::step(hash, ',');
  }
  return key_hash::finish(hash);
}

// Row numbers (see RowNumber) of a table's data rows, kept in 32 bits each
// while every number fits in them, in 64 otherwise.
class RowNumbers {
 public:
  void resize(std::size_t size, bool wide) {
    is_wide_ = wide;
    if (wide) {
      wide_.resize_for_overwrite(size);
    } else {
      narrow_.resize_for_overwrite(size);
    }
  }
  std::uint64_t operator[](std::size_t i) const { return is_wide_ ? wide_[i] : narrow_[i]; }
  void set(std::size_t i, RowNumber number) {
    if (is_wide_) {
      wide_[i] = number;
    } else {
      narrow_[i] = static_cast<std::uint32_t>(number);
    }
  }
  bool wide() const { return is_wide_; }
  const void* address(std::size_t i) const {
    return is_wide_ ? static_cast<const void*>(&wide_[i]) : &narrow_[i];
  }
  // Gives back the memory of numbers first .. last-1 as BigVector::discard
  // does; returns where it ends.
  std::size_t discard(std::size_t first, std::size_t last) {
    return is_wide_ ? wide_.discard(first, last) : narrow_.discard(first, last);
  }

 private:
  bool is_wide_ = false;
  BigVector<std::uint32_t> narrow_;
  BigVector<std::uint64_t> wide_;
};

// How to reach the cells of a table's data rows by their numbers
// (RowNumbers): a table's rows, or rows of `columns` cells in a text of
// their own (a chunk or a file of a join through files), each followed by
// white space.
class TableRows {
 public:
  explicit TableRows(const tabla& table) : TableRows(table.adat, table.oszlopok) {}
  TableRows(std::string_view text, std::size_t columns)
      : text_(text.data()), limit_(text_ + text.size()), columns_(columns) {}

  std::size_t columns() const { return columns_; }

  Cell cell(RowNumber number, std::size_t column) const { return row_cell(text_ + number, column); }
  // The end of the rows' text: the bytes below it may be read in words.
  const char* limit() const { return limit_; }
  // The first byte a reading of the row fetches.
  const void* address(RowNumber number) const { return text_ + number; }

 private:
  const char* text_;
  const char* limit_;
  std::size_t columns_;
};

// Fetches the text of the row numbered `number` ahead of its reading: the
// cache line of its first byte and the next, which a row often reaches.
inline void prefetch_row(const TableRows& rows, RowNumber number) {
  const auto first = reinterpret_cast<std::uintptr_t>(rows.address(number));
  __builtin_prefetch(reinterpret_cast<const void*>(first));
  __builtin_prefetch(reinterpret_cast<const void*>(first + 63));
}

// A slot of an index: the top 24 bits of a key's hash (its tag), the
// number of the key's rows (8 bits; kManyRows stands for that many and
// more) and 32 low bits, which name where the key's rows are once the
// index is filled (0 until then). All bits 0 mark an empty slot.
class Slot {
 public:
  static constexpr std::uint32_t kManyRows = 0xff;

  Slot() = default;
  // The slot of a key of one row with the hash's tag.
  explicit Slot(std::uint64_t hash)
      : bits_((hash & kTagMask) | (std::uint64_t{1} << kCountShift)) {}

  bool empty() const { return bits_ == 0; }
  bool has_tag_of(std::uint64_t hash) const { return (bits_ & kTagMask) == (hash & kTagMask); }
  std::uint32_t count() const { return (bits_ >> kCountShift) & kManyRows; }
  std::uint32_t low() const { return static_cast<std::uint32_t>(bits_); }

  // Counts one more row, up to kManyRows.
  void add_row() {
    if (count() < kManyRows) bits_ += std::uint64_t{1} << kCountShift;
  }
  // Sets the low bits of a slot that is not empty.
  void set_low_if_used(std::uint64_t low) {
    bits_ = bits_ == 0 ? 0 : (bits_ & ~kLowMask) | (low & kLowMask);
  }

 private:
  static constexpr std::uint64_t kTagMask = 0xffffff0000000000u;
  static constexpr std::uint64_t kLowMask = 0xffffffffu;
  static constexpr unsigned kCountShift = 32;
  std::uint64_t bits_ = 0;
};

// The rows of an indexed table that match a probing row: the row numbered
// `number`, then those at positions first .. end-1 of the index.
struct Matches {
  RowNumber number;
  std::size_t first;
  std::size_t end;
};

// The data rows of a table grouped by key, for finding the rows that match
// a row of another table, in ascending order, as a nested loop over the
// table would.
//
// The rows' numbers are laid out key by key, ascending within a key, so
// that the rows of a key are one run of positions. An open-addressing table
// of slots, one for each distinct key, holds the position of the key's
// first row (or, for a key of one row, the row's number), how many rows the
// key has (up to kManyRows; keys with more are looked up in a short list)
// and a tag of the key's hash. Without key columns every row matches every
// probe, in the table's order.
//
// The slots are cut into regions by the top bits of the hash, so that the
// regions are filled on several threads at once without locks; a probe
// first picks the region, then searches it. Each region is sized for the
// distinct keys whose hash points there, as a first pass over the hashes
// estimates them (most tables repeat their keys); should a region fill up
// beyond that all the same, the index is made again with room for every
// row. A region's rows also take consecutive positions, so that laying
// them out by key stays within a part of the table that fits in a cache.
//
// Slots and rows are reached in random order, and each step would be a
// cache miss. Rows are therefore handled in batches, stage by stage: all
// slots of a batch are fetched, then the positions they point to, then the
// rows' texts, so that many fetches are under way at once.
class RowIndex {
 public:
  // Indexes the data rows of `table` by their cells in `columns`.
  // `estimate_scale` scales the estimate of the keys, which tests shrink to
  // see a short one handled. The keys of a partition's rows share the top
  // `partition_bits` bits of their hashes, which the regions skip.
  RowIndex(const tabla& table, const std::vector<std::size_t>& columns, double estimate_scale = 1,
           unsigned partition_bits = 0);
  RowIndex(const RowIndex&) = delete;

  RowIndex& operator=(const RowIndex&) = delete;

  // The most memory an index of `table`'s rows takes, while it is built and
  // after: each row's number (4 bytes, 8 where the text passes 4 GiB) and,
  // while the rows are laid out by region, its key word (8 bytes), which
  // goes back to the system region by region as the slots fill (a row's
  // share of them at most 8 bytes for three in four of a slot).
  static std::size_t most_bytes(const tabla& table);
  // The memory each thread that builds an index of `rows` rows works in
  // beside it, at most.
  static std::size_t working_bytes(std::size_t rows);
  // The regions of an index of `table`'s rows, which its threads fill.
  static std::size_t regions_for(const tabla& table) {
    return std::size_t{1} << region_bits_for(table.data_rows());
  }

  // The memory the index holds once it is built.
  std::size_t bytes() const { return bytes_; }

  // Matching rows of a key whose texts a probe fetches before it visits them.
  static constexpr std::uint32_t kAhead = 8;

  // Calls visit(row, matches) for every row begin .. end-1 of `probe`, in
  // order, that matches rows of the indexed table. Safe to call from several
  // threads at once.
  template <class Probe, class Visit>
  void probe(const Probe& probe, std::size_t begin, std::size_t end, Visit visit) const;

  // Calls add(number) for the number of each matching row, in order,
  // fetching the texts of the later ones ahead (the probe fetched the first
  // few).
  template <class Add>
  void each(const Matches& matches, Add add) const;

  // The number of rows in `matches`.
  static std::size_t count(const Matches& matches) { return 1 + matches.end - matches.first; }
  // Matches `begin` .. `end` - 1 of `matches`, 0 the first, as matches of
  // their own.
  Matches part(const Matches& matches, std::size_t begin, std::size_t end) const {
    if (begin == 0) return {matches.number, matches.first, matches.first + end - 1};
    const std::size_t at = matches.first + begin - 1;
    return {numbers_[at], at + 1, matches.first + end - 1};
  }

  // The rows' cells, by number.
  const TableRows& rows() const { return rows_; }
  std::size_t size() const { return size_; }

  // The indexed table's data rows for each distinct key, on average: the
  // matches a probing row with a key of the table finds.
  double rows_per_key() const {
    return keys_ == 0 ? 1 : static_cast<double>(size_) / static_cast<double>(keys_);
  }

 private:
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kSlotsPerLine = 64 / sizeof(std::uint64_t);
  static constexpr std::uint32_t kManyRows = Slot::kManyRows;
  // A slot's low bits hold the position of its key's first row; for a key
  // of one row, the row's number itself where numbers are 4 bytes wide,
  // which saves a probe the read of its position.
  bool names_row(Slot slot) const { return slot.count() == 1 && !numbers_.wide(); }
  // The number of the key's first row.
  RowNumber first_row(Slot slot) const {
    return names_row(slot) ? slot.low() : numbers_[slot.low()];
  }

  // The slots of the hashes with the same top bits, and the positions of
  // their rows.
  struct Region {
    std::size_t first;
    std::size_t size;
    std::size_t first_position;
    std::size_t rows;
  };
  // The bits of the hash that pick the region in an index of `rows` rows.
  static unsigned region_bits_for(std::size_t rows);
  std::size_t region_of(std::uint64_t hash) const {
    return region_bits_ == 0 ? 0 : (hash << partition_bits_) >> (64 - region_bits_);
  }
  // A hash's place in a region: its low 40 bits (below the tag) scaled to
  // the region's size.
  static std::size_t place_in(const Region& region, std::uint64_t hash) {
    using Wide = unsigned __int128;
    return static_cast<std::size_t>((Wide{hash & 0xffffffffffu} * region.size) >> 40);
  }
  std::size_t home_of(std::uint64_t hash) const {
    const Region& region = regions_[region_of(hash)];
    return region.first + place_in(region, hash);
  }

  // The hash of the key of the row numbered `number`, and its key word:
  // what the second pass keeps of the key for the fill, the key itself if
  // it is short (see holds_text).
  struct KeyOf {
    std::uint64_t word;
    std::uint64_t hash;
  };
  KeyOf key_of(RowNumber number) const;
  // Whether `row` of `probe` has the key of the row numbered `number`.
  template <class Probe>
  bool matches(const Probe& probe, std::size_t row, RowNumber number) const {
    for (std::size_t p = 0; p < columns_.size(); ++p)
      if (!same_text(probe.cell(row, p), rows_.cell(number, columns_[p]))) return false;
    return true;
  }
  // Whether the rows numbered `a` and `b` have the same key.
  bool same_row_key(std::uint64_t a, std::uint64_t b) const;

  // The table's rows cut into regions by their keys' hashes: the number of
  // rows of each region, the distinct keys (estimated) and the rows' key
  // words, at their positions.
  struct RegionRows {
    std::vector<std::size_t> counts;
    double keys;
    BigVector<std::uint64_t> words;
  };
  // Puts the rows' numbers at their regions' positions, each region's in
  // ascending order, in two passes on every core.
  RegionRows cut_into_regions(const tabla& table);
  // A table's data rows in pieces, which both passes go over on every core.
  class RowPieces;
  // Of each piece, its rows in each region, or its next position in each.
  using PieceRows = std::vector<std::vector<std::uint32_t>>;
  using PieceStarts = std::vector<std::vector<std::size_t>>;
  // First pass: counts each piece's rows by region; sets `keys` to the distinct keys (estimated).
  PieceRows count_by_region(const RowPieces& pieces, double& keys) const;
  // Adds each region's rows to `counts`; gives each piece's first position in each region.
  static PieceStarts piece_starts(const PieceRows& piece_rows, std::vector<std::size_t>& counts);
  // Second pass: puts the rows' numbers and key words at their positions, moving `starts` on.
  void scatter_rows(const RowPieces& pieces, PieceStarts& starts, BigVector<std::uint64_t>& words);
  // The keys to make room for in each region, `scale` times the estimate.
  std::vector<std::size_t> estimate_keys(const RegionRows& rows, double scale) const;
  // Lays out the regions for as many keys as `keys` says for each, and fills
  // them on every core, giving back the memory of the rows' key words as it
  // goes. False if a region ran out of room.
  bool fill_all(const std::vector<std::size_t>& keys, RegionRows& rows);

  // What filling a region works in, kept from one region to the next: of
  // each of the region's rows (by its place among them), its number, taken
  // from its position, and its key's slot (by its place in the region); of
  // each slot, the key's first row, its count of rows, and the position its
  // next row takes. The rows' key words are read where they lie.
  struct FillScratch {
    std::vector<RowNumber> numbers;
    std::vector<std::uint32_t> slot_of;
    std::vector<std::uint32_t> first_row;
    std::vector<std::uint32_t> key_rows;
    std::vector<std::uint32_t> next_position;

    // Takes the numbers of the region's rows.
    void take_rows(const Region& region, const RowNumbers& all_numbers);
    // Makes the slots' arrays ready for a region of `slots` slots.
    void start_keys(std::size_t slots);
  };
  // Adds the rows of region `r` (whose numbers are at its positions, in
  // ascending order, their key words at the same places of `words`) and
  // lays out their numbers by key. Returns the region's keys and the
  // positions of its keys with kManyRows rows or more, or nothing if more
  // keys come than the region has room for.
  struct Filled {
    std::size_t keys;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> many;
  };
  std::optional<Filled> fill(std::size_t r, const BigVector<std::uint64_t>& words,
                             FillScratch& scratch);
  // The steps of fill. find_keys gives each row its key's slot, counting
  // the region's keys in `keys` (the rows' key words at `words`, by their
  // places in the region); false if they pass the region's room.
  // lay_out_keys gives each key its positions and its slot's low bits, and
  // adds the keys of kManyRows rows or more to `many`; place_numbers puts
  // the rows' numbers at their keys' positions.
  bool find_keys(const Region& region, const std::uint64_t* words, FillScratch& scratch,
                 std::size_t& keys);
  void lay_out_keys(const Region& region, FillScratch& scratch,
                    std::vector<std::pair<std::uint32_t, std::uint32_t>>& many);
  void place_numbers(const Region& region, FillScratch& scratch);

  // The place of the slot that holds the key `is_key` accepts (given the
  // place of a slot with the tag of `hash`), or of the empty slot where it
  // belongs: from the hash's home on, or from the place after `place`.
  template <class IsKey>
  std::size_t search(std::uint64_t hash, IsKey is_key) const {
    const Region& region = regions_[region_of(hash)];
    return search_from(region, place_in(region, hash), hash, is_key);
  }
  template <class IsKey>
  std::size_t search_after(std::uint64_t hash, std::size_t place, IsKey is_key) const {
    const Region& region = regions_[region_of(hash)];
    const std::size_t s = place - region.first + 1;
    return search_from(region, s == region.size ? 0 : s, hash, is_key);
  }
  template <class IsKey>
  std::size_t search_from(const Region& region, std::size_t s, std::uint64_t hash,
                          IsKey is_key) const {
    for (;; s = s + 1 == region.size ? 0 : s + 1) {
      const Slot slot = slots_[region.first + s];
      if (slot.empty() || (slot.has_tag_of(hash) && is_key(region.first + s)))
        return region.first + s;
    }
  }

  // The number of rows of the key in `slot`.
  std::size_t rows_of(Slot slot) const;

  TableRows rows_;
  std::vector<std::size_t> columns_;
  std::size_t size_ = 0;
  std::size_t keys_ = 0;
  std::size_t bytes_ = 0;
  // Row numbers the index keeps, of regions whose slots do not name them.
  std::size_t kept_numbers_ = 0;
  // The top bits of the hash that all keys share, which regions skip.
  unsigned partition_bits_;
  unsigned region_bits_ = 0;
  std::vector<Region> regions_;
  BigVector<Slot> slots_;
  // The rows' numbers, key by key.
  RowNumbers numbers_;
  // (first position, rows) of each key with kManyRows rows or more, by
  // position.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> many_;
};

template <class Probe, class Visit>
void RowIndex::probe(const Probe& probe, std::size_t begin, std::size_t end, Visit visit) const {
  if (columns_.empty()) {
    if (size_ > 0)
      for (std::size_t row = begin; row < end; ++row) visit(row, Matches{numbers_[0], 1, size_});
    return;
  }
  std::uint64_t hashes[kBatch];
  std::size_t places[kBatch];
  std::uint32_t positions[kBatch];
  Matches runs[kBatch];
  std::uint8_t row_of[kBatch];
  for (std::size_t first = begin; first < end; first += kBatch) {
    const std::size_t count = std::min(kBatch, end - first);
    // The probing rows' texts lie in random order when they come from an
    // earlier join: those of the next batch are fetched now.
    const std::size_t ahead = std::min(first + kBatch + kBatch, end);
    for (std::size_t row = first + kBatch; row < ahead; ++row) probe.prefetch(row);
    // A key's slot is often a few places past its home, in the next cache
    // line: both lines are fetched.
    for (std::size_t i = 0; i < count; ++i) {
      hashes[i] = probe.hash(first + i);
      const std::size_t home = home_of(hashes[i]);
      __builtin_prefetch(&slots_[home]);
      if (home + kSlotsPerLine < slots_.size()) __builtin_prefetch(&slots_[home + kSlotsPerLine]);
    }
    // The first slot with a row's tag is almost always its key's own slot:
    // its first row is fetched before the key is compared.
    std::size_t tagged = 0;
    for (std::size_t i = 0; i < count; ++i) {
      places[i] = search(hashes[i], [](std::size_t) { return true; });
      const Slot slot = slots_[places[i]];
      if (slot.empty()) continue;
      if (names_row(slot)) {
        prefetch_row(rows_, slot.low());
      } else {
        positions[tagged++] = slot.low();
        __builtin_prefetch(numbers_.address(slot.low()));
      }
    }
    for (std::size_t t = 0; t < tagged; ++t) prefetch_row(rows_, numbers_[positions[t]]);
    // The keys' rows, and the texts of the first few of them. The search
    // goes on past the first slot with the row's tag only where that
    // slot's key is another.
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t row = first + i;
      const auto is_key = [&](std::size_t place) {
        return matches(probe, row, first_row(slots_[place]));
      };
      std::size_t place = places[i];
      if (!slots_[place].empty() && !is_key(place)) place = search_after(hashes[i], place, is_key);
      const Slot slot = slots_[place];
      if (slot.empty()) continue;
      row_of[found] = static_cast<std::uint8_t>(i);
      if (names_row(slot)) {
        runs[found++] = {slot.low(), 1, 1};
        continue;
      }
      const std::size_t position = slot.low();
      runs[found++] = {numbers_[position], position + 1, position + rows_of(slot)};
      for (std::size_t p = position + 1; p < position + std::min(slot.count(), kAhead); ++p)
        prefetch_row(rows_, numbers_[p]);
    }
    for (std::size_t f = 0; f < found; ++f) visit(first + row_of[f], runs[f]);
  }
}

template <class Add>
void RowIndex::each(const Matches& matches, Add add) const {
  add(matches.number);
  for (std::size_t p = matches.first; p < matches.end; ++p) {
    if (p + kAhead < matches.end) prefetch_row(rows_, numbers_[p + kAhead]);
    add(numbers_[p]);
  }
}

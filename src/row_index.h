#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tabla.h"

// The cells of a table's rows at a list of columns: the rows' join key.
struct Key {
  const tabla& table;
  const std::vector<std::size_t>& columns;

  const Cell* row(std::size_t r) const { return &table.adat[r * table.oszlopok]; }
  std::uint64_t hash(std::size_t r) const;
};

bool keys_equal(const Key& a, std::size_t row_a, const Key& b, std::size_t row_b);

// The data rows of a table grouped by key, for finding the rows that match
// a row of another table, in ascending order, as a nested loop over the
// table would.
//
// An open-addressing table of slots, one for each distinct key, holds the
// key's first row (its head), how many rows the key has, and a tag of the
// key's hash; the later rows of a key follow the head in a chain, next_[row]
// being the row after `row`. A key found in a slot thus leads straight to its
// first row and its cells, and a key with one row (the common case for a join
// on a key column) needs nothing more.
//
// The slots are cut into regions by the top bits of the hash, so that the
// regions are filled on several threads at once without locks; a probe
// first picks the region, then searches it. Each region is sized for the
// distinct keys whose hash points there, as a first pass over the hashes
// estimates them (most tables repeat their keys); should a region fill up
// beyond that all the same, the index is made again with room for every row.
//
// Slots and rows are reached in random order, and each step would be a
// cache miss. Rows are therefore handled in batches, stage by stage: all
// slots of a batch are fetched, then the head rows they point to, then the
// rows' texts and the chains, so that many fetches are under way at once.
class RowIndex {
 public:
  // `estimate_scale` scales the estimate of the keys, which tests shrink to
  // see a short one handled.
  explicit RowIndex(const Key& key, double estimate_scale = 1);

  // Calls visit(row, match) for every row begin .. end-1 of `probe` in order
  // and, within it, for every row of the indexed table with an equal key, in
  // ascending order. Safe to call from several threads at once.
  template <class Visit>
  void probe(const Key& probe, std::size_t begin, std::size_t end, Visit visit) const;

  // The indexed table's data rows for each distinct key, on average: the
  // matches a probing row with a key of the table finds.
  double rows_per_key() const {
    return keys_ == 0 ? 1 : static_cast<double>(next_.size() - 1) / static_cast<double>(keys_);
  }

 private:
  static constexpr std::size_t kBatch = 64;
  // A slot: the top 24 bits of the key's hash (its tag), the number of the
  // key's rows (8 bits; kManyRows stands for that many and more) and the
  // head row (the low 32 bits; 0, the header row, marks an empty slot).
  static constexpr std::uint64_t kTagMask = 0xffffff0000000000u;
  static constexpr unsigned kCountShift = 32;
  static constexpr std::uint32_t kManyRows = 0xff;
  static std::uint32_t head_of(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
  static std::uint32_t count_of(std::uint64_t slot) { return (slot >> kCountShift) & kManyRows; }

  // The slots of the hashes with the same top bits.
  struct Region {
    std::size_t first;
    std::size_t size;
  };
  std::size_t region_of(std::uint64_t hash) const {
    return region_bits_ == 0 ? 0 : hash >> (64 - region_bits_);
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

  // Lays out the regions for as many keys as `keys` says for each, and fills
  // them on every core. False if a region ran out of room.
  bool fill_all(const std::vector<std::size_t>& keys, const std::vector<std::uint8_t>& row_region);

  // Adds the rows whose hash points to region `r` (see row_region), last row
  // first, so that every chain comes out ascending. Returns the number of
  // keys, or nothing if more keys come than the region has room for.
  std::optional<std::size_t> fill(std::size_t r, const std::vector<std::uint8_t>& row_region);

  // Hashes `count` rows of `key` into `hashes` and fetches everything a
  // lookup of them will read: rows[0 ..] where `rows` is given, otherwise
  // rows first, first+1, ...
  void prefetch(const Key& key, std::size_t first, const std::uint32_t* rows, std::size_t count,
                std::uint64_t* hashes) const;

  // The index of the slot holding the key of `row` of `key`, or of the empty
  // slot where it belongs.
  std::size_t find(std::uint64_t hash, const Key& key, std::size_t row) const;

  Key key_;
  std::size_t keys_ = 0;
  unsigned region_bits_ = 0;
  std::vector<Region> regions_;
  BigVector<std::uint64_t> slots_;
  BigVector<std::uint32_t> next_;  // 0 ends a chain
};

template <class Visit>
void RowIndex::probe(const Key& probe, std::size_t begin, std::size_t end, Visit visit) const {
  std::uint64_t hashes[kBatch];
  std::uint32_t counts[kBatch];
  std::size_t offsets[kBatch + 1];
  std::uint8_t chained[kBatch];
  // The matches of a batch's rows, row after row: the chains are walked for
  // all rows at once, a step each round, so that their fetches overlap.
  std::vector<std::uint32_t> matches;
  for (std::size_t first = begin; first < end; first += kBatch) {
    const std::size_t count = std::min(kBatch, end - first);
    // The probing rows' texts lie in random order when the probing table is
    // an earlier join's result: those of the next batch are fetched now.
    const std::size_t ahead = std::min(first + kBatch + kBatch, end);
    for (std::size_t row = first + kBatch; row < ahead; ++row)
      for (std::size_t column = 0; column < probe.table.oszlopok; ++column)
        __builtin_prefetch(probe.row(row)[column].data());
    prefetch(probe, first, nullptr, count, hashes);
    std::size_t active = 0;
    offsets[0] = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t slot = slots_[find(hashes[i], probe, first + i)];
      counts[i] = count_of(slot);
      offsets[i + 1] = offsets[i] + counts[i];
      if (matches.size() < offsets[i + 1]) matches.resize(2 * offsets[i + 1]);
      if (counts[i] == 0) continue;
      matches[offsets[i]] = head_of(slot);
      if (counts[i] > 1) {
        __builtin_prefetch(&next_[head_of(slot)]);
        chained[active++] = static_cast<std::uint8_t>(i);
      }
    }
    for (std::uint32_t step = 1; active > 0; ++step) {
      std::size_t still = 0;
      for (std::size_t a = 0; a < active; ++a) {
        const std::size_t i = chained[a];
        const std::uint32_t match = next_[matches[offsets[i] + step - 1]];
        matches[offsets[i] + step] = match;
        __builtin_prefetch(key_.row(match));
        if (step + 1 < counts[i]) {
          __builtin_prefetch(&next_[match]);
          chained[still++] = static_cast<std::uint8_t>(i);
        }
      }
      active = still;
    }
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t m = offsets[i] + 1; m < offsets[i + 1]; ++m)
        __builtin_prefetch(key_.row(matches[m])->data());
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t m = offsets[i]; m < offsets[i + 1]; ++m) visit(first + i, matches[m]);
      if (counts[i] < kManyRows) continue;
      // Only the first rows of a very long chain were gathered.
      for (std::uint32_t match = matches[offsets[i + 1] - 1]; (match = next_[match]) != 0;)
        visit(first + i, match);
    }
  }
}

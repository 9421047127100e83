#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
// a row of another table. Each distinct key gets an id; its rows lie
// together in ascending order, so a probe yields them in the order a nested
// loop over the table would.
//
// Slots, groups and rows are reached in random order, and each step would be
// a cache miss. Rows are therefore handled in batches, stage by stage: all
// slots of a batch are fetched, then all groups they point to, then the rows
// and their texts, so that many fetches are under way at once.
class RowIndex {
 public:
  explicit RowIndex(const Key& key);

  // Calls visit(row, match) for every row begin .. end-1 of `probe` in order
  // and, within it, for every row of the indexed table with an equal key, in
  // ascending order. Safe to call from several threads at once.
  template <class Visit>
  void probe(const Key& probe, std::size_t begin, std::size_t end, Visit visit) const;

 private:
  static constexpr std::size_t kBatch = 64;
  // Matches past this many in a group are not fetched ahead.
  static constexpr std::size_t kFetchedMatches = 8;
  static constexpr std::uint64_t kTagMask = 0xffffffff00000000u;

  // Hashes rows first .. first+count-1 of `key` into `hashes` and fetches
  // everything a lookup of them will read.
  void prefetch(const Key& key, std::size_t first, std::size_t count, std::uint64_t* hashes) const;

  // The index of the slot holding the key of `row` of `key`, or of the empty
  // slot where it belongs.
  std::size_t find(std::uint64_t hash, const Key& key, std::size_t row) const;

  // Key id + 1 in a slot; 0 is an empty slot.
  static std::uint32_t id_in(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }

  // A key's rows: rows_[begin .. the next group's begin); head is the first.
  struct Group {
    std::uint32_t head;
    std::uint32_t begin;
  };

  Key key_;
  std::vector<std::uint64_t, BigAllocator<std::uint64_t>> slots_;  // tag (high half) and key id + 1
  std::size_t mask_ = 0;
  std::vector<Group, BigAllocator<Group>> groups_;  // by key id, and one more that ends the last
  std::vector<std::uint32_t, BigAllocator<std::uint32_t>>
      rows_;  // the rows, grouped by key, ascending in each group
};

template <class Visit>
void RowIndex::probe(const Key& probe, std::size_t begin, std::size_t end, Visit visit) const {
  std::uint64_t hashes[kBatch];
  const Group* found[kBatch];
  for (std::size_t first = begin; first < end; first += kBatch) {
    const std::size_t count = std::min(kBatch, end - first);
    prefetch(probe, first, count, hashes);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t id = id_in(slots_[find(hashes[i], probe, first + i)]);
      found[i] = id == 0 ? nullptr : &groups_[id - 1];
      if (found[i] == nullptr) continue;
      const std::uint32_t end =
          std::min<std::uint32_t>(found[i][1].begin, found[i]->begin + kFetchedMatches);
      for (std::uint32_t m = found[i]->begin + 1; m < end; ++m)
        __builtin_prefetch(key_.row(rows_[m]));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (found[i] == nullptr) continue;
      const std::uint32_t end =
          std::min<std::uint32_t>(found[i][1].begin, found[i]->begin + kFetchedMatches);
      for (std::uint32_t m = found[i]->begin + 1; m < end; ++m)
        __builtin_prefetch(key_.row(rows_[m])->data());
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (found[i] == nullptr) continue;
      // A group's first row is its head, already at hand.
      visit(first + i, found[i]->head);
      for (std::uint32_t m = found[i]->begin + 1; m < found[i][1].begin; ++m)
        visit(first + i, rows_[m]);
    }
  }
}

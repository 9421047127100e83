#include "row_index.h"

#include <limits>
#include <new>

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

RowIndex::RowIndex(const Key& key) : key_(key) {
  const std::size_t rows = key.table.sorok;
  if (rows >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  std::size_t slots = 16;
  // At most two slots in three taken, when every key is distinct; keys
  // repeat in most tables, which leaves more slots empty.
  while (2 * slots < 3 * rows) slots *= 2;
  slots_.assign(slots, 0);
  mask_ = slots - 1;

  // Give every row its key's id, numbering keys in the order they appear.
  std::vector<std::uint32_t> id_of(rows);
  std::uint64_t hashes[kBatch];
  for (std::size_t first = 1; first < rows; first += kBatch) {
    const std::size_t count = std::min(kBatch, rows - first);
    prefetch(key, first, count, hashes);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t& slot = slots_[find(hashes[i], key, first + i)];
      if (slot == 0) {
        groups_.push_back({static_cast<std::uint32_t>(first + i), 0});
        slot = (hashes[i] & kTagMask) | groups_.size();
      }
      id_of[first + i] = id_in(slot) - 1;
    }
  }

  // Lay the rows out group by group, ascending within each group.
  groups_.push_back({0, 0});
  for (std::size_t row = 1; row < rows; ++row) ++groups_[id_of[row] + 1].begin;
  for (std::size_t id = 1; id < groups_.size(); ++id) groups_[id].begin += groups_[id - 1].begin;
  std::vector<std::uint32_t> next(groups_.size());
  for (std::size_t id = 0; id < groups_.size(); ++id) next[id] = groups_[id].begin;
  rows_.resize(rows > 0 ? rows - 1 : 0);
  for (std::size_t row = 1; row < rows; ++row)
    rows_[next[id_of[row]]++] = static_cast<std::uint32_t>(row);
}

void RowIndex::prefetch(const Key& key, std::size_t first, std::size_t count,
                        std::uint64_t* hashes) const {
  // The first slot with a row's tag is almost always its key's own slot.
  const Group* groups[kBatch];
  for (std::size_t i = 0; i < count; ++i) {
    hashes[i] = key.hash(first + i);
    __builtin_prefetch(&slots_[hashes[i] & mask_]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    groups[i] = nullptr;
    for (std::size_t s = hashes[i] & mask_; slots_[s] != 0; s = (s + 1) & mask_) {
      if ((slots_[s] & kTagMask) == (hashes[i] & kTagMask)) {
        groups[i] = &groups_[id_in(slots_[s]) - 1];
        __builtin_prefetch(groups[i]);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (groups[i] == nullptr) continue;
    __builtin_prefetch(key_.row(groups[i]->head));
    if (!rows_.empty() && groups[i][1].begin - groups[i]->begin > 1)
      __builtin_prefetch(&rows_[groups[i]->begin]);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (groups[i] != nullptr) __builtin_prefetch(key_.row(groups[i]->head)[key_.columns[0]].data());
}

std::size_t RowIndex::find(std::uint64_t hash, const Key& key, std::size_t row) const {
  for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
    const std::uint64_t slot = slots_[s];
    if (slot == 0) return s;
    if ((slot & kTagMask) == (hash & kTagMask) &&
        keys_equal(key, row, key_, groups_[id_in(slot) - 1].head))
      return s;
  }
}

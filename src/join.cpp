#include "join.h"

#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

std::vector<std::size_t> kozm1;
std::vector<std::size_t> kozm2;

void reset_join_state() {
  kozm1.clear();
  kozm2.clear();
}

std::size_t kozattr(const tabla& first, const tabla& second) {
  reset_join_state();
  std::unordered_map<std::string_view, std::vector<std::size_t>> second_columns;
  for (std::size_t k = 0; k < second.oszlopok; ++k) second_columns[second.header(k)].push_back(k);
  for (std::size_t j = 0; j < first.oszlopok; ++j) {
    const auto same = second_columns.find(first.header(j));
    if (same == second_columns.end()) continue;
    for (std::size_t k : same->second) {
      kozm1.push_back(j);
      kozm2.push_back(k);
    }
  }
  return kozm1.size();
}

namespace {

// Where a result column is taken from.
struct Source {
  bool from_second;
  std::size_t column;
};

// Interleaves the two column lists by header text, taking the second table's
// copy where two equal texts meet: two ascending lists give their union.
std::vector<Source> merge_columns(const tabla& first, const tabla& second) {
  std::vector<Source> sources;
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < first.oszlopok || b < second.oszlopok) {
    if (a == first.oszlopok) {
      sources.push_back({true, b++});
    } else if (b == second.oszlopok) {
      sources.push_back({false, a++});
    } else {
      const int order = first.header(a).compare(second.header(b));
      if (order < 0) {
        sources.push_back({false, a++});
      } else {
        if (order == 0) ++a;
        sources.push_back({true, b++});
      }
    }
  }
  return sources;
}

std::uint64_t hash_key(const tabla& table, std::size_t row, const std::vector<std::size_t>& columns) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::size_t column : columns) {
    for (unsigned char c : table.cell(row, column).text()) hash = (hash ^ c) * 0x100000001b3u;
    hash = (hash ^ ',') * 0x100000001b3u;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  return hash;
}

bool keys_equal(const tabla& a, std::size_t row_a, const std::vector<std::size_t>& columns_a,
                const tabla& b, std::size_t row_b, const std::vector<std::size_t>& columns_b) {
  for (std::size_t p = 0; p < columns_a.size(); ++p)
    if (a.cell(row_a, columns_a[p]).text() != b.cell(row_b, columns_b[p]).text()) return false;
  return true;
}

// The rows of a table grouped by their key: one hash slot per distinct key,
// pointing at the key's first row, and each row linked to the next row with
// the same key. The links run in ascending row order, so probing yields the
// matching rows in the order a nested loop over the table would.
class RowIndex {
 public:
  RowIndex(const tabla& table, const std::vector<std::size_t>& columns)
      : table_(table), columns_(columns) {
    if (table.sorok > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    std::size_t slots = 16;
    while (slots < 2 * table.sorok) slots *= 2;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
    next_.assign(table.sorok, 0);
    // Inserting from the last row to the first and putting each row in front
    // of its key's list leaves every list ascending.
    for (std::size_t row = table.sorok; row-- > 1;) {
      const std::uint64_t hash = hash_key(table, row, columns);
      std::uint64_t& slot = find(hash, table, row, columns);
      if (slot != 0) next_[row] = static_cast<std::uint32_t>(slot);
      slot = (hash & kTagMask) | row;
    }
  }

  // Calls visit(row) for every row of the indexed table whose key equals the
  // key of `row` of `probe`, in ascending order.
  template <class Visit>
  void for_each_match(const tabla& probe, std::size_t row, const std::vector<std::size_t>& columns,
                      Visit visit) {
    const std::uint64_t slot = find(hash_key(probe, row, columns), probe, row, columns);
    for (std::uint32_t match = static_cast<std::uint32_t>(slot); match != 0; match = next_[match])
      visit(match);
  }

 private:
  static constexpr std::uint64_t kTagMask = 0xffffffff00000000u;

  // The slot of the key of `row` of `table`: the one holding it, or the empty
  // slot where it belongs.
  std::uint64_t& find(std::uint64_t hash, const tabla& table, std::size_t row,
                      const std::vector<std::size_t>& columns) {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      std::uint64_t& slot = slots_[i];
      if (slot == 0) return slot;
      if ((slot & kTagMask) == (hash & kTagMask) &&
          keys_equal(table, row, columns, table_, static_cast<std::uint32_t>(slot), columns_))
        return slot;
    }
  }

  const tabla& table_;
  const std::vector<std::size_t>& columns_;
  std::vector<std::uint64_t> slots_;
  std::size_t mask_;
  std::vector<std::uint32_t> next_;
};

}  // namespace

void join(const tabla& first, const tabla& second, tabla& target) {
  target = tabla{};
  const std::size_t common = kozattr(first, second);
  const std::vector<Source> sources = merge_columns(first, second);

  std::vector<std::string_view> header;
  for (const Source& source : sources)
    header.push_back(source.from_second ? second.header(source.column) : first.header(source.column));
  target.set_header(header);

  const auto add_row = [&](std::size_t row_first, std::size_t row_second) {
    for (const Source& source : sources)
      target.adat.push_back(source.from_second ? second.cell(row_second, source.column)
                                               : first.cell(row_first, source.column));
    ++target.sorok;
  };
  if (common == 0) {
    for (std::size_t row_first = 1; row_first < first.sorok; ++row_first)
      for (std::size_t row_second = 1; row_second < second.sorok; ++row_second)
        add_row(row_first, row_second);
    return;
  }
  RowIndex index(second, kozm2);
  for (std::size_t row_first = 1; row_first < first.sorok; ++row_first)
    index.for_each_match(first, row_first, kozm1,
                         [&](std::size_t row_second) { add_row(row_first, row_second); });
}

tabla join_chain(const std::vector<tabla>& inputs) {
  tabla unit;
  unit.sorok = 2;
  tabla a;
  tabla b;
  join(inputs.at(0), inputs.size() > 1 ? inputs[1] : unit, a);
  tabla* latest = &a;
  tabla* other = &b;
  for (std::size_t t = 2; t < inputs.size(); ++t) {
    join(*latest, inputs[t], *other);
    std::swap(latest, other);
  }
  return std::move(*latest);
}

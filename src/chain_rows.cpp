#include "chain_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>

void KeyCells::find(const std::vector<TableRows>& tables, const std::vector<Origin>& key,
                    const RowNumber* numbers, std::size_t width, std::size_t count) {
  // Rows from an earlier join lie anywhere in their tables: their texts are
  // fetched a few rows ahead.
  constexpr std::size_t kAhead = 8;
  columns_ = key.size();
  cells_.resize(count * columns_);
  for (std::size_t r = 0; r < count; ++r) {
    if (r + kAhead < count)
      for (const Origin& origin : key)
        __builtin_prefetch(
            tables[origin.table].address(numbers[(r + kAhead) * width + origin.table]));
    for (std::size_t p = 0; p < columns_; ++p) {
      const Origin& origin = key[p];
      cells_[r * columns_ + p] =
          tables[origin.table].cell(numbers[r * width + origin.table], origin.column);
    }
  }
  rows_ = count;
}

namespace {

// Reads a row's text from `p`, the first byte of a cell, to the `commas`-th
// ',' on (commas > 0), or to the white-space byte that ends the row before
// it; returns where it stopped, and counts the ',' it met in `passed`, the
// one it stopped at included. Bytes below `limit` are read eight at a
// time, as scan::find does, so that the cells of a run are passed in one
// scan.
[[gnu::always_inline]] inline const char* pass_commas(const char* p, const char* limit,
                                                      std::size_t commas, std::size_t& passed) {
  passed = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; limit - p >= 8; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t same = word ^ (scan::kOnes * ',');
      std::uint64_t flagged =
          (((word - scan::kOnes * 0x21) & ~word) | ((same - scan::kOnes) & ~same)) & scan::kHighs;
      for (; flagged != 0; flagged &= flagged - 1) {
        const char* const at = p + std::countr_zero(flagged) / 8;
        if (*at == ',') {
          if (++passed == commas) return at;
        } else if (kWhiteSpace[static_cast<unsigned char>(*at)]) {
          return at;
        }
      }
    }
  }
  for (;; ++p) {
    if (*p == ',') {
      if (++passed == commas) return p;
    } else if (kWhiteSpace[static_cast<unsigned char>(*p)]) {
      return p;
    }
  }
}

}  // namespace

RowLayout::RowLayout(const std::vector<Origin>& origins, const std::vector<TableRows>& tables)
    : tables_(tables), columns_(origins.size()) {
  std::vector<bool> seen(tables.size());
  for (const Origin& origin : origins) {
    if (!segments_.empty()) {
      Segment& last = segments_.back();
      if (last.table == origin.table && last.last + 1 == origin.column) {
        ++last.last;
        continue;
      }
    }
    segments_.push_back({origin.table, origin.column, origin.column, !seen[origin.table]});
    seen[origin.table] = true;
  }
}

std::span<const std::string_view> RowRuns::of(const RowNumber* numbers) {
  // An empty cell where a row's text ends before the column.
  static constexpr char kEmpty = ',';
  std::string_view* const runs = runs_.data();
  std::size_t count = 0;
  for (std::size_t s = 0; s < layout_.segments_.size(); ++s) {
    const RowLayout::Segment& segment = layout_.segments_[s];
    const TableRows& rows = layout_.tables_[segment.table];
    const RowNumber number = numbers[segment.table];
    // The segments of a table's row are read together, so a row whose
    // first segment is kept has all of them kept.
    Kept& same = kept_[s];
    if (same.number == number) {
      if (same.run.data() != nullptr) runs[count++] = same.run;
      for (std::size_t e = 0; e < same.empties; ++e) runs[count++] = {&kEmpty, 0};
      continue;
    }
    same = {number, {}, 0};
    // A table's columns come in ascending order: each segment reads on
    // from where the one before it in the same row stopped.
    Cursor& cursor = cursors_[segment.table];
    if (segment.starts_row) cursor = {static_cast<const char*>(rows.address(number)), 0, false};
    const char* p = cursor.at;
    std::size_t column = cursor.column;
    bool ended = cursor.ended;
    std::size_t passed = 0;
    if (!ended && column < segment.first) {
      const std::size_t skip = segment.first - column;
      const char* const at = pass_commas(p, rows.limit(), skip, passed);
      ended = passed < skip;
      p = ended ? at : at + 1;
      column += passed;
    }
    if (!ended) {
      // Up to the ',' behind the segment's last cell, or the row's end.
      const std::size_t cells = segment.last - column + 1;
      const char* const at = pass_commas(p, rows.limit(), cells, passed);
      const std::string_view run(p, static_cast<std::size_t>(at - p));
      runs[count++] = run;
      same.run = run;
      ended = passed < cells;
      p = ended ? at : at + 1;
      column += ended ? passed + 1 : cells;
    }
    // Columns the row's text does not reach are empty.
    for (column = std::max(column, segment.first); column <= segment.last; ++column) {
      runs[count++] = {&kEmpty, 0};
      ++same.empties;
    }
    cursor = {p, column, ended};
  }
  return {runs, count};
}
